// What copies of en that share their sockets under en-listen know of one
// another, in memory they all map: en-listen hands it to each copy on the
// descriptor after the sockets, named en-share in LISTEN_FDNAMES.

#ifndef EN_SHARE_H
#define EN_SHARE_H

#include <stdint.h>

struct Share {
  uint32_t copies;
  uint32_t conns;  // the connections they hold between them, changed atomically
};

#endif
