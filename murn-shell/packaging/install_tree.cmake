# Runs at install time, against the final prefix.
set(murn_exec "${CMAKE_INSTALL_PREFIX}/${MURN_APP_PREFIX}bin/murn_shell")
file(READ "${MURN_PACKAGING_SOURCE}/com.quorvane.murn.desktop.in" murn_entry)
string(REPLACE "@MURN_EXEC@" "${murn_exec}" murn_entry "${murn_entry}")
file(WRITE "${MURN_PACKAGING_BINARY}/install-time/com.quorvane.murn.desktop" "${murn_entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${MURN_PACKAGING_BINARY}/install-time/com.quorvane.murn.desktop")

# A staged install (DESTDIR, the Debian package) leaves the seed to the target machine's postinst:
# a package does not ship byte code.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(murn_resources "${CMAKE_INSTALL_PREFIX}/${MURN_APP_PREFIX}Resources")
message(STATUS "Compiling the service's byte code into ${murn_resources}/pycache-seed")
file(REMOVE_RECURSE "${murn_resources}/pycache-seed")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONDONTWRITEBYTECODE --unset=PYTHONPATH --unset=PYTHONHOME
          "PYTHONPYCACHEPREFIX=${murn_resources}/pycache-seed"
          "${murn_resources}/python/bin/python3" -S "${murn_resources}/seed_pycache.py"
  WORKING_DIRECTORY "${murn_resources}/daemon"
  RESULT_VARIABLE murn_seeded)
if(NOT murn_seeded EQUAL 0)
  file(REMOVE_RECURSE "${murn_resources}/pycache-seed")
  message(FATAL_ERROR "Compiling the service's byte code failed (${murn_seeded})")
endif()
