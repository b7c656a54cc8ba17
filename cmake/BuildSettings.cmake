# The values a build compiles into the helper: the Ed25519 key of runtime
# releases and deployments, the HTTPS base of runtime downloads and the
# runtime version this build carries. They live in one translation unit,
# src/base/build_settings.cc, compiled once per set of values into an object
# library, so a test can build a helper (or a test program) with its own key,
# download base or version while helper_core keeps the configured values.

# Stops the configure step when a value is not acceptable. `origin` names the
# cache variable or test variant in the message.
function(helper_check_build_settings origin key url version)
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 64 OR NOT key MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR
      "${origin}: HELPER_RELEASE_PUBLIC_KEY must be 64 lowercase hexadecimal digits, got \"${key}\"")
  endif()
  # Only characters that need no quoting in a URL or a C string literal.
  if(NOT url MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~-]+)*/public/runtime$")
    message(FATAL_ERROR
      "${origin}: HELPER_RUNTIME_DOWNLOAD_BASE_URL must be an https:// URL whose path ends in "
      "\"/public/runtime\", got \"${url}\"")
  endif()
  # Decimal without leading zeros; 19 digits always fit 64 bits.
  string(LENGTH "${version}" version_length)
  if(NOT version MATCHES "^[1-9][0-9]*$" OR version_length GREATER 19)
    message(FATAL_ERROR
      "${origin}: HELPER_RUNTIME_VERSION must be a positive decimal integer of at most 19 digits, "
      "got \"${version}\"")
  endif()
endfunction()

# helper_build_settings(<object library> KEY <hex> URL <url> VERSION <n>)
# An object library holding the build settings with these values. Link it
# with $<TARGET_OBJECTS:...> next to helper_code.
function(helper_build_settings name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KEY;URL;VERSION" "")
  helper_check_build_settings("${name}" "${arg_KEY}" "${arg_URL}" "${arg_VERSION}")
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/src/base/build_settings.cc)
  # Include directories and definitions of the code it is linked with.
  target_link_libraries(${name} PRIVATE helper_code)
  target_compile_definitions(${name} PRIVATE
    HELPER_RELEASE_PUBLIC_KEY="${arg_KEY}"
    HELPER_RUNTIME_DOWNLOAD_BASE_URL="${arg_URL}"
    HELPER_RUNTIME_VERSION="${arg_VERSION}")
endfunction()
