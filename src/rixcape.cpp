/*
 * rixcape: finds the add-on board and installs it ("-r": reads it only).
 * Exits 0 when a board image was found, 2 when none was.
 */

#include <cstdio>
#include <cstring>

#include "CapeUtils.h"

int main(int argc, char** argv) {
    bool readOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-r") == 0) {
            readOnly = true;
        } else {
            fprintf(stderr, "Usage: %s [-r]\n", argv[0]);
            return 1;
        }
    }
    int found = CapeUtils::INSTANCE.initCape(readOnly);
    fflush(stdout);
    return found ? 0 : 2;
}
