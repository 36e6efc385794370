// Listing the serial ports the viewer can open.
#pragma once
#include <cstdio>

// Prints the serial devices under `root` (normally "/": its dev/ and sys/ folders are read), one
// per line with the name to give the viewer: the links in dev/serial/by-id with their targets,
// dev/ttyUSB*, dev/ttyACM*, and dev/ttyS* whose UART exists (sys/class/tty/ttySN/type is not 0),
// in natural order. Under "/" the names are the short ones (ttyUSB0, COM1 for ttyS0); under any
// other root, which the viewer's short names do not reach, the full paths. When there is none a
// line says so. Returns the number of devices listed.
int ListSerialPorts(const char* root, FILE* out);
