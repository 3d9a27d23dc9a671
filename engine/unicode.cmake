# Unicode tables, generated at build time from Debian's unicode-data with Debian's python3.
set(QUORVEL_UCD_DIR /usr/share/unicode CACHE PATH "Unicode Character Database directory")
set(QUORVEL_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Python used by build-time generators")

set(_qv_unicode_out ${CMAKE_CURRENT_BINARY_DIR}/generated/unicode_tables.cpp)
set(_qv_unicode_gen ${CMAKE_SOURCE_DIR}/scripts/gen_unicode_tables.py)
add_custom_command(
  OUTPUT ${_qv_unicode_out}
  COMMAND ${QUORVEL_SYSTEM_PYTHON} ${_qv_unicode_gen} ${QUORVEL_UCD_DIR} ${_qv_unicode_out}
  DEPENDS ${_qv_unicode_gen}
          ${QUORVEL_UCD_DIR}/UnicodeData.txt ${QUORVEL_UCD_DIR}/SpecialCasing.txt
          ${QUORVEL_UCD_DIR}/PropList.txt ${QUORVEL_UCD_DIR}/DerivedCoreProperties.txt
  COMMENT "Generating Unicode tables"
  VERBATIM)
list(APPEND QUORVEL_GENERATED_SOURCES ${_qv_unicode_out})

# ICU serves the Unicode tests as an oracle; it is never linked into the engine.
if(QUORVEL_TESTS)
  pkg_check_modules(QV_ICU IMPORTED_TARGET icu-uc)
  function(quorvel_unicode_test_oracle)
    if(TARGET test_unicode AND QV_ICU_FOUND)
      target_link_libraries(test_unicode PRIVATE PkgConfig::QV_ICU)
      target_compile_definitions(test_unicode PRIVATE QUORVEL_HAVE_ICU=1)
    endif()
  endfunction()
  # The test executables are defined after this file is included.
  cmake_language(DEFER CALL quorvel_unicode_test_oracle)
endif()
