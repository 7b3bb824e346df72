# The web UI's tests, label ui: the store logic under node --test, and the pages in Chromium
# (skipped, return code 77, when no Chromium is installed), one ctest entry per browser test file
# so that they run side by side and each stays well inside the per-test time limit. The browser
# tests load the pages from the embedded UI table through nusk-ui-serve when that tool is built.
find_program(NUSK_NODE node)
if(NUSK_NODE)
  set(ui_dir ${PROJECT_SOURCE_DIR}/frontend)
  add_test(NAME ui_node COMMAND ${NUSK_NODE} --test test/unit/ WORKING_DIRECTORY ${ui_dir})
  set_tests_properties(ui_node PROPERTIES LABELS ui)
  if(EXISTS ${ui_dir}/test/browser/run.mjs)
    set(ui_env "NUSK_UI_OUTPUT=${PROJECT_BINARY_DIR}/ui-screenshots")
    if(TARGET nusk-ui-serve)
      list(APPEND ui_env "NUSK_UI_SERVE=$<TARGET_FILE:nusk-ui-serve>")
    endif()
    file(GLOB ui_browser_files CONFIGURE_DEPENDS RELATIVE ${ui_dir}/test/browser ${ui_dir}/test/browser/*.test.js)
    foreach(file IN LISTS ui_browser_files)
      string(REGEX REPLACE "\\.test\\.js$" "" stem ${file})
      string(MAKE_C_IDENTIFIER ${stem} stem)
      add_test(NAME ui_browser_${stem} COMMAND ${NUSK_NODE} test/browser/run.mjs ${file} WORKING_DIRECTORY ${ui_dir})
      set_tests_properties(ui_browser_${stem} PROPERTIES LABELS ui SKIP_RETURN_CODE 77 ENVIRONMENT "${ui_env}")
    endforeach()
  endif()
endif()
