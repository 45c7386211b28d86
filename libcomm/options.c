/* Named integer options through which the host tunes the backends. */
#include "libcomm/libcomm.h"

#include <pthread.h>
#include <string.h>

#define OPTION_MAX 16

static struct {
    char name[32];
    int value;
} options[OPTION_MAX];
static int option_count;
static pthread_mutex_t option_lock = PTHREAD_MUTEX_INITIALIZER;

int libcomm_set_option(const char* name, int value)
{
    if (!name || !name[0] || strnlen(name, 32) >= 32)
        return -1;
    int result = -1;
    pthread_mutex_lock(&option_lock);
    for (int i = 0; i < option_count; ++i) {
        if (strcmp(options[i].name, name) == 0) {
            options[i].value = value;
            result = 0;
            goto out;
        }
    }
    if (option_count < OPTION_MAX) {
        strcpy(options[option_count].name, name);
        options[option_count].value = value;
        ++option_count;
        result = 0;
    }
out:
    pthread_mutex_unlock(&option_lock);
    return result;
}

int libcomm_get_option(const char* name, int fallback)
{
    if (!name)
        return fallback;
    int value = fallback;
    pthread_mutex_lock(&option_lock);
    for (int i = 0; i < option_count; ++i)
        if (strcmp(options[i].name, name) == 0) {
            value = options[i].value;
            break;
        }
    pthread_mutex_unlock(&option_lock);
    return value;
}
