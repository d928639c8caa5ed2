# Warnings and sanitizers as an INTERFACE target that every target of the project links.
set(QA_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")

add_library(qa_options INTERFACE)
if(MSVC)
  target_compile_options(qa_options INTERFACE /W4 /WX)
  target_compile_definitions(qa_options INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
else()
  target_compile_options(qa_options INTERFACE -Wall -Wextra -Werror)
endif()

if(QA_SANITIZE)
  if(QA_SANITIZE MATCHES "thread" AND QA_SANITIZE MATCHES "address")
    message(FATAL_ERROR "the thread sanitizer cannot be combined with the address sanitizer")
  endif()
  target_compile_options(qa_options INTERFACE -fsanitize=${QA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qa_options INTERFACE -fsanitize=${QA_SANITIZE})
  if(QA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that the thread sanitizer does not model std::atomic_thread_fence, which Asio uses.
    target_compile_options(qa_options INTERFACE -Wno-tsan)
  endif()
endif()
