// The private node root of a test program (see test_root.cpp).
#ifndef ZEB_TESTS_COMMON_TEST_ROOT_H
#define ZEB_TESTS_COMMON_TEST_ROOT_H

// Points ZEB_DIRECTORY back at the program's private root; fixtures that
// set their own root call it when they are done, so that no later test
// falls back to the machine's default root.
void zeb_test_restore_root();

#endif
