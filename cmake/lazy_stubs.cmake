# cmake -DLIBRARY=libfoo.so -DNAME=foo -DNM=nm -DOBJDUMP=objdump -DOUTPUT=foo_stubs.S -P lazy_stubs.cmake
#
# Writes an x86-64 assembly file that stands in for the shared library LIBRARY
# at link time: one hidden function for each function the library exports. The
# program then carries no dependency on the library; the library is loaded the
# first time one of these functions is called (tarnwick_lazy_bind, in
# internal/receiver/linkage/lazy_bind.cpp), and each function's own address is
# looked up once, at its first call, then jumped to directly.
#
# Each function and the slot that holds its address have sections of their
# own, so that the linker (--gc-sections) keeps only the ones the program calls.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${LIBRARY} failed")
endif()
if(NOT dynamic MATCHES "SONAME +([^\n ]+)")
  message(FATAL_ERROR "${LIBRARY} names no SONAME")
endif()
set(soname ${CMAKE_MATCH_1})

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${LIBRARY} failed")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(functions "")
foreach(line IN LISTS lines)
  # "name[@version] type value size"; T is a function in .text, i an ifunc.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(@[^ ]*)? [Ti] ")
    list(APPEND functions ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES functions)
list(LENGTH functions count)
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no functions")
endif()

set(lib ${NAME})
set(out "/* Generated from ${LIBRARY} by cmake/lazy_stubs.cmake; do not edit. */\n")
# The library's name, and the path every stub takes on its first call: the
# argument registers are kept while tarnwick_lazy_bind(soname, slot) loads the
# library and finds the address, then the call goes on as if made directly.
string(APPEND out
  "\t.section .rodata.tarnwick_lazy_${lib},\"a\",@progbits\n"
  ".Lsoname:\n\t.asciz \"${soname}\"\n"
  "\t.text\n\t.p2align 4\n"
  ".Lbind:\n"
  "\tpushq %rbp\n\tmovq %rsp, %rbp\n\tsubq $192, %rsp\n"
  "\tmovq %rdi, 0(%rsp)\n\tmovq %rsi, 8(%rsp)\n\tmovq %rdx, 16(%rsp)\n\tmovq %rcx, 24(%rsp)\n"
  "\tmovq %r8, 32(%rsp)\n\tmovq %r9, 40(%rsp)\n\tmovq %rax, 48(%rsp)\n")
foreach(i RANGE 7)
  math(EXPR off "64 + ${i} * 16")
  string(APPEND out "\tmovdqa %xmm${i}, ${off}(%rsp)\n")
endforeach()
string(APPEND out
  "\tleaq .Lsoname(%rip), %rdi\n\tmovq %r11, %rsi\n\tcall tarnwick_lazy_bind\n\tmovq %rax, %r11\n")
foreach(i RANGE 7)
  math(EXPR off "64 + ${i} * 16")
  string(APPEND out "\tmovdqa ${off}(%rsp), %xmm${i}\n")
endforeach()
string(APPEND out
  "\tmovq 0(%rsp), %rdi\n\tmovq 8(%rsp), %rsi\n\tmovq 16(%rsp), %rdx\n\tmovq 24(%rsp), %rcx\n"
  "\tmovq 32(%rsp), %r8\n\tmovq 40(%rsp), %r9\n\tmovq 48(%rsp), %rax\n"
  "\tleave\n\tjmpq *%r11\n")

# A slot is the function's address (zero until its first call) followed by
# its name. r11 is free at a function's entry: no argument travels in it.
foreach(f IN LISTS functions)
  string(APPEND out
    "\t.section .text.tarnwick_lazy.${f},\"ax\",@progbits\n"
    "\t.globl ${f}\n\t.hidden ${f}\n\t.type ${f}, @function\n\t.p2align 4\n"
    "${f}:\n"
    "\tmovq .Lslot.${f}(%rip), %r11\n\ttestq %r11, %r11\n\tjz 1f\n\tjmpq *%r11\n"
    "1:\tleaq .Lslot.${f}(%rip), %r11\n\tjmp .Lbind\n"
    "\t.size ${f}, .-${f}\n"
    "\t.section .data.tarnwick_lazy.${f},\"aw\",@progbits\n\t.p2align 3\n"
    ".Lslot.${f}:\n\t.quad 0\n\t.asciz \"${f}\"\n")
endforeach()
string(APPEND out "\t.section .note.GNU-stack,\"\",@progbits\n")

file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
