/* Key segments, key comparison and the per-facility key-range tree
   (subsystem rsc).  Only the names the facility block needs so far; the
   key module fills this header in. */
#ifndef ZEB_RSC_RSC_KEY_H
#define ZEB_RSC_RSC_KEY_H

/* Key segment descriptor (16 bytes; travels in messages). */
struct rsc_ksd_t;
/* One node of a facility's key-range tree. */
struct rsc_node_list_t;
/* The root of a facility's key-range tree (fad_krbroot). */
struct rsc_krt_root_t;

#endif
