# Read by CPack for each generator: the Debian package installs under /usr,
# the archives unpack to a folder of their own.
if(CPACK_GENERATOR MATCHES "TGZ|ZIP")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
