# Hardened builds: every program and library of the build, the shipped
# program, the suite's and the benchmark's alike, is compiled and linked
# with the flags Debian's dpkg-buildflags gives under
# DEB_BUILD_MAINT_OPTIONS=hardening=+all (Debian 12's gives all of them
# but -fstack-clash-protection and -fcf-protection, which later releases
# add). Included once, before the first target; SANITIZER_BUILD and, on
# Windows, WINDOWS_BITS are set by then.
#
# FFRELAY_HARDENING=OFF builds with the toolchain's defaults alone: the
# benchmark's unhardened relay (bench/run.sh), set against the hardened one.
option(FFRELAY_HARDENING "Compile and link with the hardening flags" ON)
if(NOT FFRELAY_HARDENING)
    return()
endif()

if(WIN32)
    # A canary in each function that has an array or takes an address,
    # checked before it returns. The canary's set-up and the report of a
    # smashed stack are GCC's libssp, which the static link puts in the
    # program (its notice is in tools/package/THIRD-PARTY-NOTICES.txt); it
    # seeds the canary from the system's random numbers (advapi32).
    add_compile_options(-fstack-protector-strong)
    # Placed at a random address, data never run, and on 64-bit Windows
    # the random placement over the whole address space. The linker does
    # all three by default: said here so that a change of linker cannot
    # drop them unseen (tests/package/check_pe_image.py checks them too).
    add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat)
    if(WINDOWS_BITS EQUAL 64)
        add_link_options(-Wl,--high-entropy-va)
    endif()
    return()
endif()

# The canary as on Windows; each page of a large stack frame touched in
# turn, so that the stack cannot be made to jump past its guard page into
# other memory; and the format strings checked.
add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Wformat-security)
# Marks every indirect branch's target and asks for a shadow stack. Debian
# 12's C runtime start files (Scrt1.o, crti.o) carry no such marks, and the
# linker keeps a mark only where every object has it: the program comes out
# unmarked, and hardening-check cannot see the protection. The compiled
# code is ready for a C runtime that has them.
add_compile_options(-fcf-protection)
# The C library's checked variants of memcpy, read, vsnprintf and the rest
# wherever the compiler knows the buffer's size. It needs the optimiser:
# the Debug configuration has none, and glibc warns (an error here) without
# it. The sanitizer builds go without: the checked variants are not all
# among the calls their run-time intercepts, so fortified calls would go
# unseen by the closer checks the sanitizers make.
if(NOT SANITIZER_BUILD)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
# Programs linked position-independent (code built so by
# CMAKE_POSITION_INDEPENDENT_CODE), loaded at a random address; their
# relocations made read-only once done, all of them done at load time, so
# that no table of addresses stays writable while the program runs.
include(CheckPIESupported)
check_pie_supported()
add_link_options(-Wl,-z,relro -Wl,-z,now)
