# Checks the linked module (cmake -DMODULE=<file> [-DLIBCXX=ON] [-DCXX_FLAGS=...] [-DLINKER_FLAGS=...]
# [-DLINK_OPTIONS=<list>] [-DBUILD_DIR=<folder>] -P linked_runtime.cmake): it must need neither
# LLVM's libc++ and libc++abi nor its unwinder as shared libraries. Loaded, LLVM's unwinder takes
# over the unwinder calls of every other C++ library in the process and crashes their exceptions;
# link flags a user adds can bring it back past -static-libstdc++. A refused module is removed, so
# that nothing installs it. The flags the module was linked with let the refusal name the ones to
# change; the build folder, the one to delete so that changed flags are read.
if(NOT MODULE)
    message(FATAL_ERROR "usage: cmake -DMODULE=<shared object> [-DLIBCXX=ON] [-DCXX_FLAGS=<flags>] "
        "[-DLINKER_FLAGS=<flags>] [-DLINK_OPTIONS=<list>] [-DBUILD_DIR=<folder>] -P linked_runtime.cmake")
endif()
file(GET_RUNTIME_DEPENDENCIES LIBRARIES "${MODULE}"
    RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved
    CONFLICTING_DEPENDENCIES_PREFIX conflicting)
set(needed)
foreach(dependency IN LISTS resolved unresolved conflicting_FILENAMES)
    get_filename_component(name "${dependency}" NAME)
    if(name MATCHES "^lib(c\\+\\+|c\\+\\+abi|unwind)\\.so")
        list(APPEND needed "${name}")
    endif()
endforeach()
list(REMOVE_DUPLICATES needed)
list(SORT needed)
if(NOT needed)
    if(LIBCXX)
        message(STATUS "libc++ and libc++abi are linked into the module")
    endif()
    return()
endif()

file(REMOVE "${MODULE}")
list(JOIN needed ", " shown)
list(LENGTH needed count)
if(count EQUAL 1)
    set(as "as a shared library")
    set(them "it")
else()
    set(as "as shared libraries")
    set(them "them")
endif()
get_filename_component(module_name "${MODULE}" NAME)

# Where the flags on the module's link line come from: CMake passes the compile flags to the link too.
set(sources CXX_FLAGS LINKER_FLAGS LINK_OPTIONS)
set(where_CXX_FLAGS "CMAKE_CXX_FLAGS (CXXFLAGS)")
set(where_LINKER_FLAGS "CMAKE_MODULE_LINKER_FLAGS (LDFLAGS)")
set(where_LINK_OPTIONS "the target's link options (CMakeLists.txt)")
set(told OFF)
set(unwindlib)
set(static_libgcc OFF)
set(advice)
foreach(source IN LISTS sources)
    if(NOT DEFINED ${source})
        continue()
    endif()
    set(told ON)
    list(JOIN ${source} " " text)
    separate_arguments(flags UNIX_COMMAND "${text}")
    set(linking)
    foreach(flag IN LISTS flags)
        # -l links the shared library wherever there is one: -static-libgcc does not change that
        if(flag MATCHES "^-l(c\\+\\+|c\\+\\+abi|unwind)$" OR flag MATCHES "^-l:lib(c\\+\\+|c\\+\\+abi|unwind)\\.so")
            list(APPEND linking "${flag}")
        elseif(flag MATCHES "^--?unwindlib=(.*)$")
            set(unwindlib "${CMAKE_MATCH_1}")  # the last one counts
            set(unwindlib_where "${where_${source}}")
        elseif(flag STREQUAL "-static-libgcc" OR flag STREQUAL "-static")
            set(static_libgcc ON)
        endif()
    endforeach()
    if(linking)
        list(REMOVE_DUPLICATES linking)
        list(JOIN linking " and " named)
        if(linking MATCHES "c\\+\\+")
            set(why "with -stdlib=libc++ alone the build links libc++ and libc++abi into the module, while -l links \
the shared library, which brings LLVM's shared unwinder")
        else()
            set(why "-lunwind links LLVM's unwinder as a shared library, with or without -static-libgcc")
        endif()
        list(APPEND advice "remove ${named} from ${where_${source}}: ${why}")
    endif()
endforeach()
if(unwindlib STREQUAL "libunwind" AND NOT static_libgcc)
    list(APPEND advice "-unwindlib=libunwind in ${unwindlib_where} links LLVM's unwinder as a shared library: add \
-static-libgcc beside it, which links the unwinder into the module, hidden, or remove -unwindlib=libunwind")
endif()
if(NOT advice AND told)
    set(advice "no flag of this build asks for ${them}: the compiler links ${them} by default or through its \
configuration file (one that links LLVM's unwinder by default links it into the module, hidden, with -static-libgcc), \
or a library linked in needs ${them}")
elseif(NOT advice)
    set(advice "-lc++, -lc++abi and -lunwind link them as shared libraries: remove them; so does -unwindlib=libunwind \
without -static-libgcc: add -static-libgcc, which links LLVM's unwinder into the module, hidden, or remove it")
endif()
list(JOIN advice "; " advice)

# CMake reads CXXFLAGS and LDFLAGS only at a build folder's first configure; scikit-build-core clears
# the cache when pip's isolated environment is new, not with --no-build-isolation.
if(BUILD_DIR)
    set(folder "delete the build folder ${BUILD_DIR}")
else()
    set(folder "delete the build folder (the one holding CMakeCache.txt)")
endif()
message(FATAL_ERROR "the module ${module_name} needs ${shown} ${as}: loaded, LLVM's unwinder takes over \
the exceptions of the process's other C++ libraries and crashes them; ${advice}. A build folder keeps the flags \
of its first configure in its cache (CMakeCache.txt), whatever CXXFLAGS and LDFLAGS say later (pip clears it only \
with build isolation): ${folder} before building again, so that the changed flags take effect")
