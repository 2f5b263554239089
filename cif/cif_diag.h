/* The workers of the test, diagnostic and log-conversion commands (Owner:
   cif_diag.cpp).  Each reads its command through cdu_present and
   cdu_get_value and reports through the latest status. */
#ifndef ZEB_CIF_CIF_DIAG_H
#define ZEB_CIF_CIF_DIAG_H

/* _FORMAT TIME: the asctime form of a number of seconds since 1970. */
void ciftest_format_time(void);
/* _TEST MESSAGE: the message line of each severity and the system's texts
   of the error numbers 0..99 and 10000..10099. */
void ciftest_test_message(void);
/* _TEST OBJECT (development only). */
void ciftest_test_object(void);
/* _TEST WILDSTR: the wildcard matcher against a directory, strings or
   random patterns (development only). */
void ciftest_test_wildstr(void);
/* _TEST HTML (command server): a page of the size asked for. */
void ciftest_test_html(void);
/* _TEST CONNECTION (development only). */
void ciftest_test_connection(void);
/* _DIAGNOSTIC in the process chosen (development only). */
void ciftest_diagnostic(void);
/* CONVERT LOGFILE: an operator log file as XML (development only). */
void ciftest_ConvertLog(void);

#endif
