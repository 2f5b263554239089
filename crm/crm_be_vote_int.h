/* Helpers shared by the back end's journal states (crm_be_jst.cpp) and its
   votes, commit, abort and forget (crm_be_vote.cpp).  Private to those two
   files. */
#ifndef ZEB_CRM_CRM_BE_VOTE_INT_H
#define ZEB_CRM_CRM_BE_VOTE_INT_H

#include "crm/crm_int.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"

#include <cstdint>

/* The partition counters of a key range.  Key ranges that the partition
   subsystem does not count (call-out kinds, a table not made yet) count
   into a scratch block, so callers never test for NULL. */
inline rsc_prt_counter_t *crmbe_vote_prt(const crm_kr_block *krb)
{
    static rsc_prt_counter_t scratch;
    rsc_prt_counter_t *c = krb != nullptr ? rsc_get_prt_counter(krb->kr_id) : nullptr;
    return c != nullptr ? c : &scratch;
}

/* Outstanding counters never wrap below zero: a late or repeated event
   must not turn a gauge into four billion. */
inline void crmbe_vote_dec(uint32_t *counter)
{
    if (*counter != 0)
        (*counter)--;
}

/* Key-range states in which this node gives out CSNs itself. */
inline bool crmbe_vote_krs_primary_or_active(uint32_t s)
{
    return s == crm_krs_active || s == crm_krs_pri_act || s == crm_krs_pri_lone;
}

/* The TKB holds every message of its transaction (one key range has it
   all): its VOTE record then stands for the outcome. */
inline bool crmbe_vote_holds_all(const crm_tx_kr_block *tkb)
{
    return tkb->betb_ptr != nullptr && tkb->enqs_from_tr == tkb->betb_ptr->nr_tx_enqs;
}

#endif
