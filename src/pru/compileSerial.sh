#!/bin/bash
# Builds the PRU serial output's program. The assembler and the PRU sources
# are not installed on this system: the build fails and the output reports it.
echo "compileSerial.sh: no PRU assembler installed; arguments: $*" >&2
exit 1
