# The browser libraries the program embeds. They come from the npm registry through
# scripts/fetch-web-vendor.sh (run by scripts/install-deps.sh), which keeps them in
# TOVAKI_WEB_VENDOR_DIR; scripts/web-vendor.txt lists them. Sets, for tovaki_embed_files,
# TOVAKI_WEB_VENDOR_FILES to the LAN reading server's "static/<file>=<path>" entries and
# TOVAKI_INTERFACE_VENDOR_FILES to the browser interface's "vendor/<package>.js=<path>" ones (the
# production builds), or stops the configuration naming the install step when one is missing.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(default_vendor_dir "$ENV{XDG_CACHE_HOME}/tovaki/web-vendor")
else()
  set(default_vendor_dir "$ENV{HOME}/.cache/tovaki/web-vendor")
endif()
if(DEFINED ENV{TOVAKI_WEB_VENDOR_DIR})
  set(default_vendor_dir "$ENV{TOVAKI_WEB_VENDOR_DIR}")
endif()
set(TOVAKI_WEB_VENDOR_DIR "${default_vendor_dir}" CACHE PATH
    "Folder of the browser libraries scripts/fetch-web-vendor.sh takes from npm")

set(list_file ${PROJECT_SOURCE_DIR}/scripts/web-vendor.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
file(STRINGS ${list_file} lines REGEX "^[a-z]")
set(TOVAKI_WEB_VENDOR_FILES "")
set(TOVAKI_INTERFACE_VENDOR_FILES "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 package)
  list(GET fields 1 version)
  list(GET fields 2 file)
  list(GET fields 3 storage)
  get_filename_component(stored ${file} NAME)
  if(storage STREQUAL "gzip")
    string(APPEND stored ".gz")
  endif()
  set(path "${TOVAKI_WEB_VENDOR_DIR}/${package}@${version}/${stored}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${package} ${version} (${path}) is missing: run scripts/install-deps.sh, "
                        "which takes it from npm with scripts/fetch-web-vendor.sh")
  endif()
  if(file MATCHES "\\.prod\\.js$")
    list(APPEND TOVAKI_INTERFACE_VENDOR_FILES "vendor/${package}.js=${path}")
  else()
    list(APPEND TOVAKI_WEB_VENDOR_FILES "static/${stored}=${path}")
  endif()
endforeach()
