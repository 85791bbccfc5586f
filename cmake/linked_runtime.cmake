# Checks the linked module (cmake -DMODULE=<file> [-DLIBCXX=ON] -P linked_runtime.cmake): it must
# need neither LLVM's libc++ and libc++abi nor its unwinder as shared libraries. Loaded, LLVM's
# unwinder takes over the unwinder calls of every other C++ library in the process and crashes
# their exceptions; link flags a user adds can bring it back past -static-libstdc++. A refused
# module is removed, so that nothing installs it.
if(NOT MODULE)
    message(FATAL_ERROR "usage: cmake -DMODULE=<shared object> [-DLIBCXX=ON] -P linked_runtime.cmake")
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
if(needed)
    file(REMOVE "${MODULE}")
    list(JOIN needed ", " shown)
    list(LENGTH needed count)
    if(count EQUAL 1)
        set(as "as a shared library")
    else()
        set(as "as shared libraries")
    endif()
    get_filename_component(module_name "${MODULE}" NAME)
    if(needed MATCHES "libc\\+\\+")
        set(advice "remove -lc++ and -lc++abi from the link flags (LDFLAGS): with -stdlib=libc++ alone the \
build links libc++ and libc++abi into the module, and LLVM's shared unwinder comes with the shared libc++")
    else()
        set(advice "-unwindlib=libunwind (or -lunwind) links LLVM's unwinder as a shared library: add \
-static-libgcc, which links it into the module, hidden, or remove that flag")
    endif()
    message(FATAL_ERROR "the module ${module_name} needs ${shown} ${as}: loaded, LLVM's unwinder takes over \
the exceptions of the process's other C++ libraries and crashes them; ${advice}")
endif()
if(LIBCXX)
    message(STATUS "libc++ and libc++abi are linked into the module")
endif()
