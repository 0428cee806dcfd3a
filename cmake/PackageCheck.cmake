# Read by cpack before it packages anything (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_ONDALUX_REFUSAL)
  message(FATAL_ERROR "${CPACK_ONDALUX_REFUSAL}")
endif()
