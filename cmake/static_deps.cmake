# How gRPC, protobuf (with Abseil, re2, c-ares and upb beneath them) and
# yaml-cpp are linked. The areas link to dep_grpc, dep_protobuf and
# dep_yaml_cpp; an executable whose CORVANE_STATIC_DEPS property is true gets
# them from the static archives Debian ships, and every other target from the
# shared libraries.
#
# Why: a shared library is mapped whole, and the kernel maps the pages around
# each page touched, so an idle corvane held 5 MB of libgrpc, 1.9 MB of
# libprotobuf and 0.6 MB of libgrpc++ resident although it calls little of
# them. Linked from archives with --gc-sections, only the objects it calls
# are in the binary (about 4 MB less resident memory at idle). The tests and
# tools stay dynamic, which keeps their many links fast.
#
# OpenSSL, zlib and libcurl stay shared: libcurl comes only as a shared
# library with all of its dependencies, and it loads libcrypto, libssl and
# libz itself, so archives of those would put a second copy beside them.

option(CORVANE_STATIC_DEPS
  "Link the corvane executable with the static archives of gRPC, protobuf, Abseil and yaml-cpp" ON)

set(corvane_static "$<BOOL:$<TARGET_PROPERTY:CORVANE_STATIC_DEPS>>")
set(corvane_shared "$<NOT:${corvane_static}>")

add_library(dep_grpc INTERFACE)
add_library(dep_protobuf INTERFACE)
add_library(dep_yaml_cpp INTERFACE)
target_link_libraries(dep_grpc INTERFACE "$<${corvane_shared}:gRPC::grpc++;protobuf::libprotobuf>")
target_link_libraries(dep_protobuf INTERFACE "$<${corvane_shared}:protobuf::libprotobuf>")
target_link_libraries(dep_yaml_cpp INTERFACE "$<${corvane_shared}:yaml-cpp>")

if(CORVANE_STATIC_DEPS)
  set(archives)
  foreach(name grpc++ grpc gpr upb address_sorting cares re2 protobuf yaml-cpp)
    string(MAKE_C_IDENTIFIER "CORVANE_ARCHIVE_${name}" var)
    find_library(${var} NAMES lib${name}.a)
    if(NOT ${var})
      message(FATAL_ERROR "lib${name}.a not found; install the -dev package that ships it "
        "(scripts/install-deps) or configure with -DCORVANE_STATIC_DEPS=OFF")
    endif()
    list(APPEND archives ${${var}})
  endforeach()
  # gRPC calls into a dozen of Abseil's archives; the linker takes from each
  # only the objects it needs, so all of them are offered.
  get_filename_component(archive_dir ${CORVANE_ARCHIVE_grpc} DIRECTORY)
  file(GLOB absl_archives ${archive_dir}/libabsl_*.a)
  list(APPEND archives ${absl_archives})
  # The archives call each other in cycles (gRPC and Abseil both ways), so
  # the linker scans them as one group until nothing is left unresolved.
  list(JOIN archives "," archive_group)
  add_library(dep_static_archives INTERFACE)
  target_link_libraries(dep_static_archives INTERFACE
    "$<LINK_GROUP:RESCAN,${archive_group}>"
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} m rt)
  foreach(dep dep_grpc dep_protobuf dep_yaml_cpp)
    target_link_libraries(${dep} INTERFACE "$<${corvane_static}:dep_static_archives>")
  endforeach()
endif()

# corvane_link_static(TARGET) links TARGET from the archives above and lets
# the linker drop the sections nothing refers to.
function(corvane_link_static target)
  if(CORVANE_STATIC_DEPS)
    set_target_properties(${target} PROPERTIES CORVANE_STATIC_DEPS ON)
    target_link_options(${target} PRIVATE LINKER:--gc-sections)
  endif()
endfunction()
