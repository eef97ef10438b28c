# LLVM's linker, where the machine has it, links the programs in a fraction of GNU ld's time (the
# instrumented ones most of all); -DZUL_LLD=OFF keeps the compiler's default linker.
option(ZUL_LLD "Link with lld where the compiler can" ON)
if(ZUL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZUL_HAVE_LLD)
  if(ZUL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
