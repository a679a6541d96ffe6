# QS_SANITIZE=address builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# QS_SANITIZE=thread with ThreadSanitizer. scripts/sanitize.sh configures a build folder of its
# own with it and runs the tests there; a normal build leaves it empty.
set(QS_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan + UBSan), thread (TSan) or empty")
set_property(CACHE QS_SANITIZE PROPERTY STRINGS "" address thread)

# Flags a target adds to leave out one check of the sanitizer build, for code that does the
# undefined thing on purpose (a crash test's null store). Empty in a normal build.
set(QS_NO_NULL_CHECK "")

if(QS_SANITIZE STREQUAL "address")
  set(qs_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
  set(QS_NO_NULL_CHECK -fno-sanitize=null)
elseif(QS_SANITIZE STREQUAL "thread")
  # GCC warns for every std::atomic_thread_fence in Boost.Asio's headers that ThreadSanitizer
  # does not model them; any report they cause shows up in the run.
  set(qs_sanitize_flags -fsanitize=thread -Wno-tsan)
elseif(NOT QS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QS_SANITIZE must be address, thread or empty, not '${QS_SANITIZE}'")
endif()

if(QS_SANITIZE)
  # Optimised a little, so that the suite runs in reasonable time; line tables for the reports.
  # The instrumentation hides from GCC 12 that libstdc++'s own std::function members are always
  # set, which it then warns about in every use of <regex>.
  add_compile_options(${qs_sanitize_flags} -O1 -g1 -Wno-maybe-uninitialized)
  add_link_options(${qs_sanitize_flags})
endif()
