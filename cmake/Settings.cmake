# Settings compiled into the agent. Nothing at run time changes them.
set(QA_DOMAIN "kelvadro.com" CACHE STRING "Domain of the web application")
string(REPLACE "." "\\." _qa_domain_re "${QA_DOMAIN}")
set(QA_ORIGIN_PATTERN "(^|\\.)${_qa_domain_re}$" CACHE STRING
    "Regular expression (RE2) for the host of an allowed page origin")
set(QA_CERT_HOST "agent.${QA_DOMAIN}" CACHE STRING "Host name the pages use to reach the agent")
set(QA_HOMEPAGE_URL "https://www.${QA_DOMAIN}/" CACHE STRING "Home page of the web application")
set(QA_HEALTHMAP_URL "https://www.${QA_DOMAIN}/healthmap/" CACHE STRING "Health-map page of the web application")
set(QA_SENTRY_DSN "https://3f9a0c5e7b2d4e6f8a1b3c5d7e9f0a2b@errors.${QA_DOMAIN}/4521" CACHE STRING
    "DSN of the error-reporting client")

configure_file(${CMAKE_CURRENT_LIST_DIR}/../settings.h.in ${CMAKE_BINARY_DIR}/generated/settings.h @ONLY)
add_library(qa_settings INTERFACE)
target_include_directories(qa_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
