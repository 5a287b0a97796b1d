/* Compiled as C99: the public error header must stay C. */
#include "tarvik_errcode.h"

int runtime_c_errcode_sum(void);

int runtime_c_errcode_sum(void) {
    tarvik_errcode first = TARVIK_ERR_NO_ERRNO;
    enum tarvik_errcode timeout = TARVIK_ERR_TIMER_TIMEOUT;
    return (int)first + (int)timeout + (int)TARVIK_ERR_COMMUNICATION_NO_RETRY;
}
