/* The library's log: a host handler first, else console echo and size-limited files. */
#define _POSIX_C_SOURCE 200809L
#include "libcomm/libcomm.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MODULE_MAX 25
#define TEXT_MAX 10000

typedef struct log_module {
    char name[20];
    char path[255];
    int echo;
    FILE* file;
    int owns_file;
    long limit;
} log_module;

static struct {
    log_module modules[MODULE_MAX];
    int module_count;
    char default_path[255];
    FILE* default_file;
    int default_echo;
    long default_limit;
    libcomm_log_handler handler;
    int in_flight;
} lg = {.default_echo = 1};

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t log_idle = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t handler_change_lock = PTHREAD_MUTEX_INITIALIZER;
static _Thread_local int tl_in_handler;

void libcomm_set_log_handler(libcomm_log_handler handler)
{
    if (tl_in_handler)
        return;
    pthread_mutex_lock(&handler_change_lock);
    pthread_mutex_lock(&log_lock);
    lg.handler = NULL;
    while (lg.in_flight > 0)
        pthread_cond_wait(&log_idle, &log_lock);
    lg.handler = handler;
    pthread_mutex_unlock(&log_lock);
    pthread_mutex_unlock(&handler_change_lock);
}

/* "42:text" carries level 42; anything else is level 0 and kept whole. */
static const char* split_level(const char* text, int* level)
{
    long long value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > 2147483647LL)
            break;
        ++p;
    }
    if (p != text && *p == ':' && value <= 2147483647LL) {
        *level = (int)value;
        return p + 1;
    }
    *level = 0;
    return text;
}

static void write_line(const char* module, int error, int stamp, const char* format, va_list args)
{
    FILE* file = NULL;
    int echo = 0;
    long limit = 0;
    int has_target = 0;

    pthread_mutex_lock(&log_lock);
    if (error) {
        file = lg.default_file;
        echo = lg.default_echo;
        limit = lg.default_limit;
        has_target = 1;
    } else if (module) {
        for (int i = lg.module_count - 1; i >= 0; --i)
            if (strcmp(lg.modules[i].name, module) == 0) {
                file = lg.modules[i].file;
                echo = lg.modules[i].echo;
                limit = lg.modules[i].limit;
                has_target = 1;
                break;
            }
    }
    int use_handler = lg.handler && !tl_in_handler;
    libcomm_log_handler handler = lg.handler;
    if (use_handler) {
        ++lg.in_flight;
    } else if (module && !error && !(has_target && (file || echo))) {
        pthread_mutex_unlock(&log_lock);
        return;
    }
    pthread_mutex_unlock(&log_lock);

    char* text = malloc(TEXT_MAX + 1);
    int level = 0;
    const char* body = "";
    if (text) {
        vsnprintf(text, TEXT_MAX + 1, format, args);
        body = split_level(text, &level);
    }

    int taken = 0;
    if (use_handler) {
        tl_in_handler = 1;
        taken = handler(error ? "ERROR" : module, level, body);
        tl_in_handler = 0;
    }

    pthread_mutex_lock(&log_lock);
    if (use_handler && --lg.in_flight == 0)
        pthread_cond_broadcast(&log_idle);
    if (taken || !text) {
        pthread_mutex_unlock(&log_lock);
        free(text);
        return;
    }
    if (error ? echo : (!module || echo)) {
        FILE* console = error ? stderr : stdout;
        fputs(body, console);
        fflush(console);
    }
    /* Files may have been replaced while unlocked; look them up again. */
    if (error) {
        file = lg.default_file;
        limit = lg.default_limit;
    } else if (module) {
        file = NULL;
        for (int i = lg.module_count - 1; i >= 0; --i)
            if (strcmp(lg.modules[i].name, module) == 0) {
                file = lg.modules[i].file;
                limit = lg.modules[i].limit;
                break;
            }
    } else {
        file = NULL;
    }
    if (file) {
        char prefix[64] = "";
        if (stamp) {
            time_t now = time(NULL);
            struct tm tm;
            if (localtime_r(&now, &tm))
                strftime(prefix, sizeof prefix, "%d/%m/%Y %H:%M:%S ", &tm);
        }
        size_t need = strlen(prefix) + strlen(body);
        int fits = 1;
        if (limit > 0) {
            long position = ftell(file);
            fits = position >= 0 && (size_t)position + need <= (size_t)limit;
        }
        if (fits) {
            fputs(prefix, file);
            fputs(body, file);
            fflush(file);
        }
    }
    pthread_mutex_unlock(&log_lock);
    free(text);
}

void libcomm_log(const char* module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(module, 0, 1, format, args);
    va_end(args);
}

void libcomm_log_plain(const char* module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(module, 0, 0, format, args);
    va_end(args);
}

void libcomm_log_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("ERROR", 1, 1, format, args);
    va_end(args);
}

static FILE* open_log(const char* path, int append, int newline)
{
    FILE* f = fopen(path, append ? "ae" : "we");
    if (f && append && newline) {
        fputc('\n', f);
        fflush(f);
    }
    return f;
}

int libcomm_log_add_module(const char* name, int to_file, int echo, int append, long size_limit, const char* path)
{
    if (!path)
        path = "";
    if (!name || !name[0] || strnlen(name, 20) >= 20 || strnlen(path, 255) >= 255)
        return -1;
    if (size_limit < 0)
        size_limit = 0;
    int result = -1;
    pthread_mutex_lock(&log_lock);
    if (lg.module_count >= MODULE_MAX)
        goto out;
    log_module m;
    memset(&m, 0, sizeof m);
    strcpy(m.name, name);
    strcpy(m.path, path);
    m.echo = echo;
    m.limit = size_limit;
    if (to_file) {
        for (int i = 0; i < lg.module_count; ++i)
            if (lg.modules[i].file && strcmp(lg.modules[i].path, path) == 0) {
                m.file = lg.modules[i].file;
                break;
            }
        if (m.file) {
            long smallest = m.limit;
            for (int i = 0; i < lg.module_count; ++i)
                if (lg.modules[i].file == m.file && lg.modules[i].limit > 0 &&
                    (smallest == 0 || lg.modules[i].limit < smallest))
                    smallest = lg.modules[i].limit;
            m.limit = smallest;
            for (int i = 0; i < lg.module_count; ++i)
                if (lg.modules[i].file == m.file)
                    lg.modules[i].limit = smallest;
        } else {
            m.file = open_log(path, append, 1);
            if (!m.file)
                goto out;
            m.owns_file = 1;
        }
    }
    lg.modules[lg.module_count++] = m;
    result = 0;
out:
    pthread_mutex_unlock(&log_lock);
    return result;
}

int libcomm_log_set_echo(const char* name, int echo)
{
    if (!name)
        return -1;
    int found = 0;
    pthread_mutex_lock(&log_lock);
    for (int i = 0; i < lg.module_count; ++i)
        if (strcmp(lg.modules[i].name, name) == 0) {
            lg.modules[i].echo = echo;
            found = 1;
        }
    pthread_mutex_unlock(&log_lock);
    return found ? 0 : -1;
}

int libcomm_log_set_default(int to_file, int echo, int append, long size_limit, const char* path)
{
    if (!path || strnlen(path, 255) >= 255)
        return -1;
    FILE* f = NULL;
    if (to_file) {
        f = open_log(path, append, 0);
        if (!f)
            return -1;
    }
    pthread_mutex_lock(&log_lock);
    if (lg.default_file)
        fclose(lg.default_file);
    lg.default_file = f;
    lg.default_echo = echo;
    lg.default_limit = size_limit < 0 ? 0 : size_limit;
    strcpy(lg.default_path, path);
    pthread_mutex_unlock(&log_lock);
    return 0;
}

int libcomm_log_reopen(void)
{
    int result = 0;
    pthread_mutex_lock(&log_lock);
    for (int i = 0; i < lg.module_count; ++i) {
        log_module* m = &lg.modules[i];
        if (!m->owns_file || !m->file)
            continue;
        FILE* fresh = open_log(m->path, 1, 0);
        if (!fresh) {
            result = -1;
            goto out;
        }
        FILE* old = m->file;
        for (int j = 0; j < lg.module_count; ++j)
            if (lg.modules[j].file == old)
                lg.modules[j].file = fresh;
        fclose(old);
    }
    if (lg.default_file) {
        FILE* fresh = open_log(lg.default_path, 1, 0);
        if (!fresh) {
            result = -1;
            goto out;
        }
        fclose(lg.default_file);
        lg.default_file = fresh;
    }
out:
    pthread_mutex_unlock(&log_lock);
    return result;
}

int libcomm_log_close(void)
{
    pthread_mutex_lock(&log_lock);
    for (int i = 0; i < lg.module_count; ++i) {
        if (lg.modules[i].owns_file && lg.modules[i].file)
            fclose(lg.modules[i].file);
    }
    for (int i = 0; i < lg.module_count; ++i) {
        lg.modules[i].file = NULL;
        lg.modules[i].owns_file = 0;
    }
    if (lg.default_file)
        fclose(lg.default_file);
    lg.default_file = NULL;
    pthread_mutex_unlock(&log_lock);
    return 0;
}
