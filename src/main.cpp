/*
 * Only hands control to run, which never returns.
 */
#include "lib.h"

int main() { wendrel::run(); }
