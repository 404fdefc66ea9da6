# Which folders of src/ each folder's files may include: a folder sees its own
# headers and those of the folders it is built on, never one above it; and
# which system headers it may not include. Run as
#   cmake -DSOURCE_DIR=<a tree with src/> [-DSTAMP=<file>] -P check_includes.cmake
# by every build before it compiles (CMakeLists.txt), so that a breach fails
# the build with the file, the include and the rule it breaks.
#
# The libraries: ctl_common is common/, ctl_wire dbus/, ctl_client client/,
# ctl_tool runtime/, bus_errors/, query/ and report/, the program ctl/. Inside
# ctl_tool the rules below keep the parts apart: the report is made from the
# snapshot alone and never sees the wire or the client.
cmake_minimum_required(VERSION 3.20)

set(may_include_common common)
set(may_include_dbus common dbus)
set(may_include_client common dbus client)
set(may_include_runtime common runtime)
set(may_include_bus_errors common dbus client bus_errors)
set(may_include_query common dbus client runtime query)
set(may_include_report common query report)
set(may_include_ctl common runtime bus_errors query report ctl)

# The system headers of each kind of work, matched against the whole <name>.
set(system_Asio "(boost/)?asio(\\.hpp|/.*)?")
set(system_sockets "sys/(socket|un|poll|epoll|select)\\.h|poll\\.h|netdb\\.h|netinet/.*|arpa/.*|net/.*")
set(system_threads "thread|mutex|shared_mutex|condition_variable|future|semaphore|latch|barrier|stop_token|pthread\\.h|threads\\.h")

# Sockets are the client's; Asio and threads the client's and the run time's.
# bus_errors/ words gai_strerror's codes, so it keeps <netdb.h>.
set(may_not_include_common Asio sockets threads)
set(may_not_include_dbus Asio sockets threads)
set(may_not_include_client)
set(may_not_include_runtime sockets)
set(may_not_include_bus_errors Asio threads)
set(may_not_include_query Asio sockets threads)
set(may_not_include_report Asio sockets threads)
set(may_not_include_ctl Asio sockets threads)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp)
set(breaches)
foreach(file ${files})
  string(REGEX REPLACE "/.*" "" folder ${file})
  if(NOT DEFINED may_include_${folder})
    list(APPEND breaches "src/${file}: the folder ${folder}/ has no rule in cmake/check_includes.cmake")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${includes})
    if(line MATCHES "^[^\"<]*\"([^\"]*)\"")
      set(header ${CMAKE_MATCH_1})
      string(REGEX REPLACE "/.*" "" included ${header})
      if(NOT included IN_LIST may_include_${folder})
        string(REPLACE ";" ", " allowed "${may_include_${folder}}")
        list(APPEND breaches "src/${file}: includes \"${header}\": ${folder}/ may include only ${allowed}")
      endif()
    elseif(line MATCHES "^[^\"<]*<([^>]*)>")
      set(header ${CMAKE_MATCH_1})
      foreach(kind ${may_not_include_${folder}})
        if(header MATCHES "^(${system_${kind}})$")
          # "Asio, sockets or threads"
          string(REPLACE ";" ", " forbidden "${may_not_include_${folder}}")
          string(REGEX REPLACE ", ([^,]*)$" " or \\1" forbidden "${forbidden}")
          list(APPEND breaches "src/${file}: includes <${header}>: ${folder}/ may not include ${forbidden}")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

if(breaches)
  string(REPLACE ";" "\n  " breaches "${breaches}")
  message(FATAL_ERROR "includes the layers forbid:\n  ${breaches}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
