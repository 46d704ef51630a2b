/*
 * Hands the command line to rixdMain and exits with its result.
 */
#include "daemon.h"

int main(int argc, char* argv[]) {
    return rixdMain(argc, argv);
}
