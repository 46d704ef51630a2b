#!/bin/bash
# Builds the main string program. The assembler and the PRU sources are not
# installed on this system: the build fails and the output reports it.
echo "compileWS2811x.sh: no PRU assembler installed; arguments: $*" >&2
exit 1
