/* Kernel: users, privileges and the password check.  (Owner: knl_user.cpp.)

   Privilege levels: 2 operator, 1 information only, 0 none.  Effective uid
   0 is an operator; otherwise the process's own group list (its effective
   and supplementary groups, as the process carries them, not what the group
   file says now) decides: the operator group gives 2, the information group
   1.  The group names are the settings OPERATOR_GROUP (default
   "zeb_operator") and INFO_GROUP (default "zeb_info").

   The password check goes through PAM with the service named by the setting
   PAM_SERVICE (default "zeb"): authentication, then the account check
   (expired or locked accounts are refused).  Passwords are never written to
   the operator log, the trace or a dump. */
#ifndef ZEB_KNL_KNL_USER_H
#define ZEB_KNL_KNL_USER_H

#include "zeb/zeb_types.h"

/* The fields of the credentials record: 31 characters and a terminator. */
#define KNL_USER_NAME_SIZE 32
/* The password field: 255 characters and a terminator. */
#define KNL_USER_PASSWORD_SIZE 256
/* Longest user name a front end announces (the application interface keeps
   20 characters of it; the pid follows a '.'). */
#define KNL_USER_FE_NAME_SIZE 32

/* Default names of the two groups and of the PAM service. */
#define KNL_USER_OPERATOR_GROUP_DEFAULT "zeb_operator"
#define KNL_USER_INFO_GROUP_DEFAULT "zeb_info"
#define KNL_USER_PAM_SERVICE_DEFAULT "zeb"

/* Privilege levels (32-bit). */
enum knl_privilege_t : uint32_t {
    knl_priv_none = 0,
    knl_priv_info = 1,
    knl_priv_operator = 2,
};
/* The texts of the trace lines, by level. */
inline constexpr const char *knl_privilege_names[] = {"none", "Zeb Info", "Zeb Operator"};
static_assert(sizeof knl_privilege_names / sizeof knl_privilege_names[0] == knl_priv_operator + 1,
              "one name per privilege level");

/* A log-in typed into a browser: filled by knluser_ParseUsername (domain,
   user) and knl_user_set_password, read by knl_user_validate_credentials.
   In-process only, never dumped: it holds a secret.  Clear it with
   knl_user_clear_credentials when done. */
typedef struct knl_user_credentials_t {
    char domain[KNL_USER_NAME_SIZE]; /* empty for none */
    char user[KNL_USER_NAME_SIZE];   /* lower case */
    char password[KNL_USER_PASSWORD_SIZE];
} knl_user_credentials_t;

ZEB_BEGIN_DECLS

/* The process's user name (effective uid) in lower case, cut to size - 1
   characters; "username" when the system does not know the uid. */
void knl_get_my_username(char *buf, uint32_t size);

/* "<user name, at most 20 characters, case kept>.<pid>" made in
   KNL_USER_FE_NAME_SIZE characters, then copied into buf cut to size - 1
   characters and terminated.  Returns buf. */
char *knl_get_my_fe_username(char *buf, uint32_t size);

/* The privilege level of the process's user, worked out anew at each call. */
uint32_t knl_get_privilege(void);
/* The privilege level of another process's user (a local peer): uid 0 is
   an operator; otherwise the operator and information groups decide, from
   the groups process pid carries when pid is not 0 and its status can be
   read, else from the groups the user database gives the uid. */
uint32_t knl_get_user_privilege(uint32_t uid, int32_t pid);
/* The user name of a uid in lower case, cut to size - 1 characters;
   "uid <n>" when the system does not know it. */
void knl_get_user_name(uint32_t uid, char *buf, uint32_t size);

/* Splits "domain\user" at the first backslash (without one the domain is
   empty and the whole text is the user) and folds the user to lower case.
   ZEB_STS_OK; ZEB_STS_INVBUFLEN (severity F) when the domain or the user
   has more than 31 characters, ZEB_STS_INVARGPTR (F) for NULL arguments;
   on failure the domain and user fields are left empty.  The password
   field is not touched. */
ZEB_NODISCARD zeb_status_t knluser_ParseUsername(knl_user_credentials_t *credentials, const char *text);

/* Copies the password into the record: ZEB_STS_OK, or ZEB_STS_INVBUFLEN (F)
   when it has more than 255 characters (the field is then left empty). */
ZEB_NODISCARD zeb_status_t knl_user_set_password(knl_user_credentials_t *credentials, const char *password);

/* Wipes the whole record (the password in a way the compiler keeps). */
void knl_user_clear_credentials(knl_user_credentials_t *credentials);

/* 1 when the user name and password are valid for this machine, else 0.
   The domain must be empty, "." or this machine's name (any case); any
   other domain names accounts this machine cannot check and gives 0.
   Runs on the thread that holds the global lock; it never sleeps on a
   wrong password (the event loop must go on). */
int knl_user_validate_credentials(const knl_user_credentials_t *credentials);

/* The hook run before the terminal layer creates a file: files get the
   process's own owner here, so it stores NULL in *owner (when given) and
   returns 0. */
int knl_set_file_owner(void **owner);

ZEB_END_DECLS

#endif
