// The strict reader, the canonical writer, equality and the record reader.
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::json {
namespace {

// The canonical text of `text` once read, or the reader's message.
std::string reread(std::string_view text) {
  // Folds both outcomes into one string, so a test can compare either the canonical text or the
  // reader's message with a single expectation.
  Result<Value> value = parse(text);
  if (!value.ok()) return "error: " + value.error().message();
  return write(*value);
}

// Exercises the placement rule of canonical_double. Write the value as 0.d1d2… × 10^k. It is
// written in plain decimal with at least one fractional digit when -4 <= k <= 16, and otherwise in
// shortest-digit exponent form with no plus sign. For example, 1e15 is 0.1 × 10^16 and stays
// "1000000000000000.0", but 1.5e16 is 0.15 × 10^17 and becomes "1.5e16". Likewise 0.0000125 is
// 0.125 × 10^-4 and stays decimal, while 1e-6 does not. Negative zero keeps its sign, and infinity
// and NaN are both written as null.
TEST(CanonicalDouble, FollowsTheDecimalAndExponentRule) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {10.0, "10.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      // k = 16 is the last decimal exponent written in decimal notation.
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1.2345e20, "1.2345e20"},
      {1e21, "1e21"},
      // k = -4 is the last one on the small side.
      {0.00001, "0.00001"},
      {0.0000125, "0.0000125"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  // The streamed text names the failing case, since the double itself may print differently from
  // the expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_double(c.value), c.text) << c.text;
  }
}

// Both extremes come out as exact integer digits, and zero stays "0" rather than "0.0", because an
// integer Value keeps its integer kind through write.
TEST(Write, IntegersAtTheLimits) {
  EXPECT_EQ(write(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(std::int64_t{0})), "0");
}

TEST(Write, EscapesStringsCanonically) {
  const char* controls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int c = 0; c < 32; ++c) {
    std::string out;
    // The trailing "x" checks that the escape replaces exactly one byte and that the byte after it
    // is copied unchanged.
    write_string(out, std::string(1, static_cast<char>(c)) + "x");
    EXPECT_EQ(out, std::string("\"") + controls[c] + "x\"") << "byte " << c;
  }
  // The slash and 0x7f are left raw, bytes of 0x80 and above pass through as they are, and the
  // empty string becomes just the two quotes.
  const struct {
    std::string_view raw;
    std::string_view text;
  } cases[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"say \"hi\"\n\\end", R"("say \"hi\"\n\\end")"},
  };
  for (const auto& c : cases) {
    // Starting from existing text shows that write_string appends and never clears its output.
    std::string out = "prefix:";
    write_string(out, c.raw);
    EXPECT_EQ(out, "prefix:" + std::string(c.text));
  }
}

TEST(Write, EscapesAtEveryPositionOfLongStrings) {
  // Every byte from 0x20 up, except the quote and the backslash, stays raw.
  std::string raw;
  // Builds every byte from 0x20 to 0xff once, skipping only the two bytes that must be escaped.
  for (int c = 0x20; c < 0x100; ++c) {
    if (c != '"' && c != '\\') raw += static_cast<char>(c);
  }
  std::string out;
  write_string(out, raw);
  EXPECT_EQ(out, "\"" + raw + "\"");

  const struct {
    char byte;
    const char* escaped;
  } specials[] = {{'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'"', "\\\""}, {'\\', "\\\\"},
                  {'\n', "\\n"}};
  // The filler mixes plain letters with a slash, 0x7f and a two-byte UTF-8 sequence. Overwriting
  // each index in turn puts every special byte at the start, the middle and the end. Overwriting
  // one byte of the pair leaves a lone byte that the expected text copies raw. So write_string
  // does not validate UTF-8.
  const std::string filler = "a/\x7f\xc3\xa9 bcdefghijklmnopqrstuvw";
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < filler.size(); ++at) {
      std::string text = filler;
      text[at] = special.byte;
      std::string written;
      write_string(written, text);
      // The expected text splices the escape into the untouched filler, so nothing around the
      // replaced byte may be altered.
      EXPECT_EQ(written, "\"" + filler.substr(0, at) + special.escaped + filler.substr(at + 1) + "\"")
          << "byte " << int(special.byte) << " at " << at;
    }
  }
}

TEST(Write, SortsMembersByKeyBytesAtEveryLevel) {
  // Keys order by their raw bytes compared as unsigned values. The empty key comes first, "B"
  // (0x42) precedes "a" (0x61), "a" precedes its extension "ab", and the non-ASCII key follows "z"
  // because its first byte is above 0x7f.
  EXPECT_EQ(reread(R"({"b":1,"a":2,"":3,"ab":4,"B":5,"é":6,"z":7})"),
            R"({"":3,"B":5,"a":2,"ab":4,"b":1,"z":7,"é":6})");
  // Sorting reaches objects nested inside arrays inside objects. The trailing space after the
  // top-level value is accepted as whitespace.
  EXPECT_EQ(reread(R"({"z":{"b":[{"d":1,"c":{"y":2,"x":3}}],"a":null},"y":[]} )"),
            R"({"y":[],"z":{"a":null,"b":[{"c":{"x":3,"y":2},"d":1}]}})");
  EXPECT_EQ(reread(R"( {"b":1, "a":[true,null,"x\u0001/"]} )"), R"({"a":[true,null,"x\u0001/"],"b":1})");
  // Escaped keys sort by their decoded bytes: 0x00, then 0x0a, then 'q'. They are re-escaped when
  // written.
  EXPECT_EQ(reread(R"({"q\"":1,"\n":2,"\u0000":3})"), R"({"\u0000":3,"\n":2,"q\"":1})");
  EXPECT_EQ(reread("{}"), "{}");
  EXPECT_EQ(reread("[ ]"), "[]");

  // write_to appends to the existing text, like write_string.
  std::string out = "[";
  write_to(out, Value(true));
  EXPECT_EQ(out, "[true");
}

// Numbers without a fraction or exponent become int64 when they fit, uint64 when only the unsigned
// range holds them, and double beyond that. So "-0" is an int64 zero and loses its sign, while
// "-0.0" is a double and keeps it. Any fraction or exponent gives a double even when the value is
// integral, so "1E2" writes back as "100.0".
TEST(Parse, KeepsNumberKindsAndExactDoubles) {
  const struct {
    const char* text;
    Kind kind;
    const char* canonical;
  } cases[] = {
      {"10", Kind::int64, "10"},
      {"-0", Kind::int64, "0"},
      {"-9223372036854775808", Kind::int64, "-9223372036854775808"},
      {"9223372036854775807", Kind::int64, "9223372036854775807"},
      {"9223372036854775808", Kind::uint64, "9223372036854775808"},
      {"18446744073709551615", Kind::uint64, "18446744073709551615"},
      {"18446744073709551616", Kind::double_, "1.8446744073709552e19"},
      {"-9223372036854775809", Kind::double_, "-9.223372036854776e18"},
      {"10.0", Kind::double_, "10.0"},
      {"1.50", Kind::double_, "1.5"},
      {"-0.0", Kind::double_, "-0.0"},
      {"1E2", Kind::double_, "100.0"},
      {"1e+2", Kind::double_, "100.0"},
      {"0.1e-4", Kind::double_, "0.00001"},
      // The parser's own conversion is off by one unit in the last place on
      // these; the reader must read them exactly.
      {"3e-30", Kind::double_, "3e-30"},
      {"1.3927926388013963e-143", Kind::double_, "1.3927926388013963e-143"},
      {"5.409760742964738e124", Kind::double_, "5.409760742964738e124"},
      {"1.7976931348623157e308", Kind::double_, "1.7976931348623157e308"},
      {"4.9e-324", Kind::double_, "5e-324"},
      // Below the smallest subnormal: reads as a zero of the same sign.
      {"1e-400", Kind::double_, "0.0"},
      {"-1e-400", Kind::double_, "-0.0"},
  };
  for (const auto& c : cases) {
    Result<Value> value = parse(c.text);
    // ASSERT rather than EXPECT, because the lines after it dereference the value.
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().message();
    EXPECT_EQ(value->kind(), c.kind) << c.text;
    EXPECT_EQ(write(*value), c.canonical) << c.text;
  }
}

TEST(Parse, ReadsEscapesIntoRawText) {
  EXPECT_EQ(reread(R"("\u00e9\/\u007f\ud83d\ude00\"\\\b\f\n\r\t\u0000")"),
            "\"\xc3\xa9/\x7f\xf0\x9f\x98\x80\\\"\\\\\\b\\f\\n\\r\\t\\u0000\"");
}

TEST(Parse, RefusesWithExactMessages) {
  // kMaxDepth nested arrays are still accepted and one more level is refused. The expected message
  // for too_deep names a fixed column, which has to be kept in step with kMaxDepth.
  const std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ASSERT_TRUE(parse(deepest_allowed).ok());
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');

  // Lines and columns are 1-based and count bytes. Empty input reports column 1, and
  // whitespace-only input reports the column just past the last space. Extra data points at the
  // first byte after the value. In "  \"a\": tru" the bad token starts at column 8. Invalid UTF-8
  // is reported at the offending byte, so a truncated sequence points at its lead byte. Range
  // errors point at the start of the number, even its minus sign. Duplicate messages carry no
  // position and compare keys after escapes are decoded.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "incomplete JSON at line 1 column 1"},
      {"   ", "incomplete JSON at line 1 column 4"},
      {"[1,2", "incomplete JSON at line 1 column 5"},
      {"{\"a\":1} x", "extra data at line 1 column 9"},
      {"1 2", "extra data at line 1 column 3"},
      {"{}{}", "extra data at line 1 column 3"},
      {"[1,]", "syntax error at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "syntax error at line 2 column 8"},
      {"{\"a\":1,}", "syntax error at line 1 column 8"},
      {"/* c */ 1", "syntax error at line 1 column 1"},
      {"NaN", "syntax error at line 1 column 1"},
      {"\"\xff\"", "syntax error at line 1 column 2"},
      {"\"a\xc3\"", "syntax error at line 1 column 3"},
      {"'a'", "syntax error at line 1 column 1"},
      {"{\"\xff\":1}", "syntax error at line 1 column 3"},
      {too_deep, "too deep at line 1 column 129"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[0, -1.5e999]", "number out of range at line 1 column 5"},
      {"1.7976931348623159e308", "number out of range at line 1 column 1"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"([{"x":{"k":1,"j":2,"k":3}}])", "duplicate field `k`"},
      {R"({"a\u0062":1,"ab":2})", "duplicate field `ab`"},
      // The first key given twice in reading order is named.
      {R"({"p":{"q":1,"q":2},"p":3})", "duplicate field `q`"},
      // Same key in different objects is fine; only the later object is wrong.
      {R"({"a":{"a":1},"b":{"a":1,"b":2,"a":3}})", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    Result<Value> value = parse(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
  }
  // The same key in sibling objects is accepted, because duplicates are checked per object.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":1}})").ok());
}

TEST(Equal, ComparesKindAndValue) {
  // Reads cases whose text is known to be valid.
  const auto read = [](std::string_view text) { return parse(text).value(); };
  const struct {
    Value a;
    Value b;
    bool equal;
  } cases[] = {
      {Value(std::int64_t{5}), Value(std::uint64_t{5}), true},
      {Value(std::uint64_t{5}), Value(std::int64_t{5}), true},
      {Value(std::int64_t{-1}), Value(std::numeric_limits<std::uint64_t>::max()), false},
      {Value(std::uint64_t{18446744073709551615u}), read("18446744073709551615"), true},
      {read("1"), read("1.0"), false},
      {read("1.0"), read("1.00"), true},
      {read("0.0"), read("-0.0"), false},
      {read("null"), read("false"), false},
      {read("null"), read("null"), true},
      {read("\"a\""), read("\"a\""), true},
      {read("\"a\""), read("\"b\""), false},
      {read("\"1\""), read("1"), false},
      {read(R"({"a":1,"b":[1,{"c":null}]})"), read(R"({"b":[1,{"c":null}],"a":1})"), true},
      {read(R"({"a":1})"), read(R"({"a":1,"b":2})"), false},
      {read(R"({"a":1,"b":2})"), read(R"({"a":1})"), false},
      {read(R"({"a":1})"), read(R"({"b":1})"), false},
      {read(R"({"a":1})"), read(R"({"a":1.0})"), false},
      {read("[1,2]"), read("[2,1]"), false},
      {read("[1,2]"), read("[1,2,3]"), false},
      {read("[]"), read("{}"), false},
  };
  for (const auto& c : cases) {
    // Prints both sides in canonical form so a failure shows what was compared.
    EXPECT_EQ(equal(c.a, c.b), c.equal) << write(c.a) << " vs " << write(c.b);
  }
}

// Both integer kinds share the name "an integer", and a double is "a number". The Fields messages
// below reuse these names.
TEST(KindName, NamesEveryKind) {
  EXPECT_EQ(kind_name(parse("null").value()), "null");
  EXPECT_EQ(kind_name(parse("true").value()), "a boolean");
  EXPECT_EQ(kind_name(parse("-3").value()), "an integer");
  EXPECT_EQ(kind_name(parse("18446744073709551615").value()), "an integer");
  EXPECT_EQ(kind_name(parse("3.0").value()), "a number");
  EXPECT_EQ(kind_name(parse("\"\"").value()), "a string");
  EXPECT_EQ(kind_name(parse("[]").value()), "an array");
  EXPECT_EQ(kind_name(parse("{}").value()), "an object");
}

TEST(Fields, OpenChecksShapeAndMemberNames) {
  const struct {
    const char* text;
    bool reject_unknown;
    const char* outcome;
  } cases[] = {
      {R"({"a":1,"c":2})", true, "ok"},
      {R"({})", true, "ok"},
      {R"({"a":1,"comment":2})", true, "unknown field `comment`, expected one of `a`, `b`, `c`"},
      {R"({"a":1,"comment":2})", false, "ok"},
      {R"([])", true, "invalid type: an array, expected a test record"},
      {R"(null)", false, "invalid type: null, expected a test record"},
      {R"("a")", true, "invalid type: a string, expected a test record"},
      {R"(7)", true, "invalid type: an integer, expected a test record"},
  };
  for (const auto& c : cases) {
    Value value = parse(c.text).value();
    Result<Fields> fields = Fields::open(value, {"a", "b", "c"}, "a test record", c.reject_unknown);
    EXPECT_EQ(fields.ok() ? "ok" : fields.error().message(), c.outcome) << c.text;
  }
  // The accepted names are listed in the record's order, not sorted.
  Value value = parse(R"({"x":1})").value();
  // The call omits the last argument and still refuses "x", so rejecting unknown names is the
  // default.
  Result<Fields> fields = Fields::open(value, {"c", "a"}, "a test record");
  ASSERT_FALSE(fields.ok());
  EXPECT_EQ(fields.error().message(), "unknown field `x`, expected one of `c`, `a`");
}

// Each overload reduces a result to one string, the value on success or the message on failure, so
// one table can hold cases of every result type.
std::string outcome(const Result<std::string>& r) { return r.ok() ? *r : r.error().message(); }
std::string outcome(const Result<bool>& r) {
  return r.ok() ? (*r ? "true" : "false") : r.error().message();
}
std::string outcome(const Result<std::uint64_t>& r) {
  return r.ok() ? std::to_string(*r) : r.error().message();
}
std::string outcome(const Result<const Value*>& r) {
  return r.ok() ? write(**r) : r.error().message();
}
template <typename T>
std::string outcome(const Result<std::optional<T>>& r) {
  if (!r.ok()) return r.error().message();
  if (!r->has_value()) return "absent";
  return outcome(Result<T>(**r));
}
// For readers that hand back a plain pointer, where null means the field is absent.
std::string outcome(const Value* v) { return v == nullptr ? "absent" : write(*v); }

TEST(Fields, ReadsMembersWithExactMessages) {
  // One member of every kind, including integers at both signs and the unsigned maximum, so each
  // reader can be shown accepting or refusing each kind.
  const Value record = parse(R"({"name":"x","flag":true,"port":8080,"small":255,"neg":-1,
      "big":18446744073709551615,"frac":1.0,"nul":null,"arr":[],"obj":{}})")
                           .value();
  // An empty name list with reject_unknown false, so every member is readable.
  Result<Fields> opened = Fields::open(record, {}, "a test record", false);
  ASSERT_TRUE(opened.ok());
  const Fields& f = *opened;
  // When the maximum is 2^N-1 the message names an unsigned N-bit integer. Any other maximum gives
  // "at most <max>". The bound is inclusive: with a maximum of 8080, 8080 is accepted, while a
  // maximum of 1000 refuses it. A negative integer is an invalid value, but an integral double
  // like 1.0 is an invalid type. By default null counts as present and of the wrong kind.
  // Null::kAbsent makes optional readers treat null as absent but excuses no other kind.
  constexpr std::uint64_t k8 = 255, k16 = 65535, k32 = 4294967295u;
  constexpr std::uint64_t k64 = std::numeric_limits<std::uint64_t>::max();
  const struct {
    // std::function lets lambdas with different result types share one array.
    std::function<std::string()> read;
    const char* outcome;
  } cases[] = {
      {[&] { return outcome(f.string("name")); }, "x"},
      {[&] { return outcome(f.string("gone")); }, "missing field `gone`"},
      {[&] { return outcome(f.string("port")); },
       "invalid type for field `port`: an integer, expected a string"},
      {[&] { return outcome(f.string("nul")); },
       "invalid type for field `nul`: null, expected a string"},
      {[&] { return outcome(f.optional_string("name")); }, "x"},
      {[&] { return outcome(f.optional_string("gone")); }, "absent"},
      {[&] { return outcome(f.optional_string("nul")); },
       "invalid type for field `nul`: null, expected a string"},
      {[&] { return outcome(f.optional_string("nul", Null::kAbsent)); }, "absent"},
      {[&] { return outcome(f.optional_string("obj", Null::kAbsent)); },
       "invalid type for field `obj`: an object, expected a string"},
      {[&] { return outcome(f.boolean("flag")); }, "true"},
      {[&] { return outcome(f.boolean("gone")); }, "missing field `gone`"},
      {[&] { return outcome(f.boolean("name")); },
       "invalid type for field `name`: a string, expected a boolean"},
      {[&] { return outcome(f.optional_boolean("flag")); }, "true"},
      {[&] { return outcome(f.optional_boolean("gone")); }, "absent"},
      {[&] { return outcome(f.optional_boolean("nul", Null::kAbsent)); }, "absent"},
      {[&] { return outcome(f.optional_boolean("arr")); },
       "invalid type for field `arr`: an array, expected a boolean"},
      {[&] { return outcome(f.unsigned_integer("small", k8)); }, "255"},
      {[&] { return outcome(f.unsigned_integer("port", k8)); },
       "invalid value for field `port`: 8080, expected an unsigned 8-bit integer"},
      {[&] { return outcome(f.unsigned_integer("port", k16)); }, "8080"},
      {[&] { return outcome(f.unsigned_integer("neg", k16)); },
       "invalid value for field `neg`: -1, expected an unsigned 16-bit integer"},
      {[&] { return outcome(f.unsigned_integer("frac", k32)); },
       "invalid type for field `frac`: a number, expected an unsigned 32-bit integer"},
      {[&] { return outcome(f.unsigned_integer("big", k32)); },
       "invalid value for field `big`: 18446744073709551615, expected an unsigned 32-bit integer"},
      {[&] { return outcome(f.unsigned_integer("big", k64)); }, "18446744073709551615"},
      {[&] { return outcome(f.unsigned_integer("neg", k64)); },
       "invalid value for field `neg`: -1, expected an unsigned 64-bit integer"},
      {[&] { return outcome(f.unsigned_integer("port", 1000)); },
       "invalid value for field `port`: 8080, expected an unsigned integer at most 1000"},
      {[&] { return outcome(f.unsigned_integer("port", 8080)); }, "8080"},
      {[&] { return outcome(f.unsigned_integer("nul", k8)); },
       "invalid type for field `nul`: null, expected an unsigned 8-bit integer"},
      {[&] { return outcome(f.unsigned_integer("name", k8)); },
       "invalid type for field `name`: a string, expected an unsigned 8-bit integer"},
      {[&] { return outcome(f.unsigned_integer("gone", k8)); }, "missing field `gone`"},
      {[&] { return outcome(f.optional_unsigned_integer("small", k8)); }, "255"},
      {[&] { return outcome(f.optional_unsigned_integer("gone", k8)); }, "absent"},
      {[&] { return outcome(f.optional_unsigned_integer("nul", k8)); },
       "invalid type for field `nul`: null, expected an unsigned 8-bit integer"},
      {[&] { return outcome(f.optional_unsigned_integer("nul", k8, Null::kAbsent)); }, "absent"},
      {[&] { return outcome(f.optional_unsigned_integer("port", k8, Null::kAbsent)); },
       "invalid value for field `port`: 8080, expected an unsigned 8-bit integer"},
      {[&] { return outcome(f.any("nul")); }, "null"},
      {[&] { return outcome(f.any("obj")); }, "{}"},
      {[&] { return outcome(f.any("gone")); }, "missing field `gone`"},
      {[&] { return outcome(f.optional_any("nul")); }, "null"},
      {[&] { return outcome(f.optional_any("nul", Null::kAbsent)); }, "absent"},
      {[&] { return outcome(f.optional_any("gone")); }, "absent"},
      {[&] { return outcome(f.optional_any("frac", Null::kAbsent)); }, "1.0"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Reports the index, since a lambda cannot print which reader it called.
    EXPECT_EQ(cases[i].read(), cases[i].outcome) << "case " << i;
  }
}

}  // namespace
}  // namespace base::json
