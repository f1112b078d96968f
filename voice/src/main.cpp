/*
 * Program entry: hands the arguments to voice_main and returns its status.
 */
#include "entry.h"

int main(int argc, char** argv) { return quelo::voice_main(argc, argv); }
