/* The partition commands: CREATE, DELETE and SET PARTITION, and the
   reading of a partition name that SHOW shares (Owner: cif_part.cpp).

   The three workers run in the user's command server and act through the
   application interface as a server program would; the call is then held
   (cif_apichan.h) until the ACP answers, and its answer completes the
   command. */
#ifndef ZEB_CIF_CIF_PART_H
#define ZEB_CIF_CIF_PART_H

#include <cstddef>

/* The facility and partition of the command's PARTITION_NAME.  Both
   buffers start empty and stay so when PARTITION_NAME has no value.
   "FAC:PRT" is split at the first colon (at most size - 1 characters of
   each; /FACILITY_NAME is then not read); otherwise the value is the
   partition and the facility is /FACILITY_NAME's value (its default when
   not given; empty when negated or when the command has no such
   qualifier). */
void cifpart_get_partition_name(char *facility, size_t facility_size, char *partition, size_t partition_size);

/* The workers (command server). */
void cifpart_create_partition(void);
void cifpart_delete_partition(void);
void cifpart_set_partition(void);

/* The partitions this command server created with /JSTREAM (names
   compared without regard to case). */
int cifpart__is_jstream(const char *facility, const char *partition);

#endif
