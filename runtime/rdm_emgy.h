/* Emergency memory reserve of the ACP.  (Owner: rdm_emgy.cpp.)

   At start-up the ACP takes a reserve of 128 KB blocks from the process
   heap and never uses them.  When an allocation of the memory manager fails
   and trimming the free lists does not help, one block goes back to the
   heap and the ACP enters emergency mode: the operator is told, new work is
   rejected by those who ask rdm_in_emergency_mode, and a 90-second timer
   tries to refill the reserve; a full reserve ends emergency mode.  Only
   the ACP (process role 3) has a reserve.  Everything runs under the global
   lock in the ACP's main loop. */
#ifndef ZEB_RUNTIME_RDM_EMGY_H
#define ZEB_RUNTIME_RDM_EMGY_H

#include "zeb/zeb_types.h"

/* Node parameter "resmemsize" (group scope): megabytes, 1 to 500, 10 by default. */
#define RDM_RESERVE_PARAMETER "resmemsize"
enum : uint32_t {
    rdm_reserve_size_min = 1,
    rdm_reserve_size_default = 10,
    rdm_reserve_size_max = 500,
};
/* Block size in KB, and the seconds between refill attempts. */
#define RDM_RESERVE_BLOCK_KB 128u
#define RDM_RESERVE_CHECK_SECS 90u

/* Event of subsystem rdm posted by the check timer (no data). */
enum rdm_evt_t : uint32_t {
    rdm_evt_check_mem = 0,
};

/* Memory states. */
enum rdm_memory_state_t : int32_t {
    rdm_mem_emergency = 0,  /* low memory */
    rdm_mem_sufficient = 1,
};

/* What the reserve holds now (SHOW and tests). */
typedef struct rdm_reserve_info_t {
    uint32_t target_kb;   /* "resmemsize" x 1024 */
    uint32_t block_kb;    /* 128 */
    uint32_t capacity;    /* blocks when full */
    uint32_t blocks;      /* blocks held */
    uint32_t current_kb;  /* blocks x 128 */
    int32_t state;        /* rdm_memory_state_t */
    uint32_t timer_id;    /* pending check timer, 0 when none */
} rdm_reserve_info_t;

ZEB_BEGIN_DECLS

/* ACP start-up (through rdm_reserve_init): listens for the check event,
   reads "resmemsize", sizes and fills the reserve.  Ends the process when
   not even one block can be had. */
void rdm_reserve_startup(void);
/* Gives the most recently taken block back to the heap: 1 when a block was
   freed, 3 when the reserve was empty. */
int rdm_free_next_resv(void);
/* 0 enters (or stays in) emergency mode and arms the check timer; 1 leaves
   it and cancels the timer.  A change is written to the operator log. */
void rdm_set_memory_state(int state);
/* Listener of (rdm, rdm_evt_check_mem): refills the reserve. */
void rdm_check_mem_event(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* 1 in the ACP while in emergency mode, else 0. */
int rdm_in_emergency_mode(void);
/* The reserve held now, in MB. */
double rdm_reserve_mb(void);
void rdm_reserve_get_info(rdm_reserve_info_t *info);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: at most n more reserve blocks can be taken from the heap
   (each further attempt fails as an exhausted heap would); -1 lifts the
   limit. */
void rdm_reserve_test_limit_blocks(int32_t n);
/* Test builds: the next n attempts to take a reserve block fail once each. */
void rdm_reserve_test_fail_blocks(uint32_t n);
#endif

ZEB_END_DECLS

#endif
