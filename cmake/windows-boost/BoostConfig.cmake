# Boost for the Windows cross build: the Debian Boost headers alone (from the
# deps prefix, never /usr/include) as Boost::headers, and Boost.URL compiled
# from its sources as Boost::url. Other compiled components are not offered.
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  # Asio's sockets need Winsock and its extensions.
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TARNWICK_WINDOWS_DEPS}/prefix/include"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()

set(Boost_FOUND TRUE)
foreach(component IN LISTS Boost_FIND_COMPONENTS)
  if(component STREQUAL "url")
    if(NOT TARGET Boost::url)
      add_library(tarnwick_boost_url STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp")
      target_link_libraries(tarnwick_boost_url PUBLIC Boost::headers)
      target_compile_options(tarnwick_boost_url PRIVATE -w)
      add_library(Boost::url ALIAS tarnwick_boost_url)
    endif()
    set(Boost_url_FOUND TRUE)
  else()
    set(Boost_${component}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${component})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "Boost component ${component} is not built for Windows")
    endif()
  endif()
endforeach()
