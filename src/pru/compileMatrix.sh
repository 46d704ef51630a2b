#!/bin/bash
# Builds the LED panel programs (the main one and, unless single-PRU, the
# copy program). The assembler and the PRU sources are not installed on this
# system: the build fails and the output reports it.
echo "compileMatrix.sh: no PRU assembler installed; arguments: $*" >&2
exit 1
