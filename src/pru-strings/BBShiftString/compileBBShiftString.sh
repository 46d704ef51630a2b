#!/bin/bash
# Builds the shift-register string program for one PRU (first argument).
# The assembler and the PRU sources are not installed on this system: the
# build fails and the output reports it.
echo "compileBBShiftString.sh: no PRU assembler installed; arguments: $*" >&2
exit 1
