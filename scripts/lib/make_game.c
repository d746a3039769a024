/* Writes a synthetic game data folder for the demo and the install benchmark.
 *
 *   make_game DIR COUNT TOTAL_BYTES [BIG_COUNT BIG_MIN BIG_MAX [SEED]]
 *
 * COUNT files in nested folders under DIR, TOTAL_BYTES in all (within a few
 * bytes per file), BIG_COUNT of them between BIG_MIN and BIG_MAX bytes, the
 * rest skewed towards small files the way game data is. Content is a mix
 * that packs the way real game data does: text-like files (scripts, tables,
 * locale strings), structured binary records (meshes, animations) and
 * incompressible data (already compressed audio, images, video). The same
 * arguments always give the same bytes, so a release can be rebuilt and
 * compared. Prints one line per kind with its file count and bytes.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { KIND_TEXT, KIND_BINARY, KIND_NOISE, KIND_COUNT };

static uint64_t rng_state;

/* splitmix64: small, fast and the same on every machine */
static uint64_t next_random(void) {
    uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static double next_unit(void) { return (double)(next_random() >> 11) / 9007199254740992.0; }

static unsigned long long parse_count(const char* text, const char* what) {
    char* end = NULL;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        fprintf(stderr, "make_game: %s is not a number: %s\n", what, text);
        exit(2);
    }
    return value;
}

static void make_parents(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "make_game: cannot create %s: %s\n", path, strerror(errno));
            exit(1);
        }
        *p = '/';
    }
}

#define CHUNK (1u << 20)
static unsigned char chunk[CHUNK];

static const char* const SYLLABLES[] = {"ar", "bel", "cor", "dun", "el", "fa", "gor", "hal", "ith", "ka",
                                        "lor", "mir", "nor", "ost", "pra", "quel", "ren", "sil", "tor", "ul",
                                        "var", "wen", "xal", "yr", "zan", "the", "and", "of", "to", "in"};
#define SYLLABLE_COUNT (sizeof SYLLABLES / sizeof SYLLABLES[0])
#define WORD_COUNT 400
static char words[WORD_COUNT][16];

static void make_words(void) {
    for (int i = 0; i < WORD_COUNT; ++i) {
        int parts = 1 + (int)(next_random() % 3);
        words[i][0] = '\0';
        for (int j = 0; j < parts; ++j) strcat(words[i], SYLLABLES[next_random() % SYLLABLE_COUNT]);
    }
}

/* Lines such as "quest_812.title = Belcor of the Ostren 17": a skewed choice
 * of words gives the repetition that makes real text pack to about a quarter. */
static size_t fill_text(unsigned char* out, size_t size, unsigned long long* line) {
    size_t n = 0;
    char buffer[256];
    while (n < size) {
        int length = snprintf(buffer, sizeof buffer, "entry_%llu.%s =", *line, words[next_random() % 16]);
        int count = 3 + (int)(next_random() % 9);
        for (int i = 0; i < count; ++i) {
            double r = next_unit();
            int word = (int)(r * r * r * WORD_COUNT);
            length += snprintf(buffer + length, sizeof buffer - (size_t)length, " %s", words[word]);
        }
        if (next_random() % 4 == 0)
            length += snprintf(buffer + length, sizeof buffer - (size_t)length, " %u", (unsigned)(next_random() % 1000));
        buffer[length++] = '\n';
        size_t take = (size_t)length < size - n ? (size_t)length : size - n;
        memcpy(out + n, buffer, take);
        n += take;
        ++*line;
    }
    return n;
}

/* 32-byte records: a running index, three slowly drifting coordinates, a few
 * flag values and padding, as in mesh and animation data. */
static size_t fill_binary(unsigned char* out, size_t size, unsigned long long* record) {
    size_t n = 0;
    unsigned char buffer[32];
    while (n < size) {
        memset(buffer, 0, sizeof buffer);
        uint32_t index = (uint32_t)*record;
        float xyz[3];
        for (int i = 0; i < 3; ++i)
            xyz[i] = (float)((double)(index % 4096) * 0.25 + (double)(next_random() % 1048576) / 1048576.0 + i);
        uint16_t flags = (uint16_t)(1u << (next_random() % 4));
        memcpy(buffer, &index, 4);
        memcpy(buffer + 4, xyz, 12);
        memcpy(buffer + 16, &flags, 2);
        buffer[18] = (unsigned char)(next_random() % 3);
        uint32_t weight = (uint32_t)(next_random() % 65536);
        memcpy(buffer + 20, &weight, 4);
        size_t take = sizeof buffer < size - n ? sizeof buffer : size - n;
        memcpy(out + n, buffer, take);
        n += take;
        ++*record;
    }
    return n;
}

static size_t fill_noise(unsigned char* out, size_t size) {
    size_t n = 0;
    while (n < size) {
        uint64_t r = next_random();
        size_t take = 8 < size - n ? 8 : size - n;
        memcpy(out + n, &r, take);
        n += take;
    }
    return n;
}

static const char* const FOLDERS[] = {"maps", "sound", "textures", "models", "scripts", "ui", "locale", "video"};
static const char* const EXTENSIONS[KIND_COUNT][3] = {
    {"txt", "lua", "json"}, {"mesh", "anim", "idx"}, {"ogg", "png", "bik"}};
static const char* const KIND_NAMES[KIND_COUNT] = {"text-like", "binary", "incompressible"};

int main(int argc, char** argv) {
    if (argc != 4 && argc != 7 && argc != 8) {
        fprintf(stderr, "usage: make_game DIR COUNT TOTAL_BYTES [BIG_COUNT BIG_MIN BIG_MAX [SEED]]\n");
        return 2;
    }
    const char* dir = argv[1];
    unsigned long long count = parse_count(argv[2], "COUNT");
    unsigned long long total = parse_count(argv[3], "TOTAL_BYTES");
    unsigned long long big_count = argc >= 7 ? parse_count(argv[4], "BIG_COUNT") : 0;
    unsigned long long big_min = argc >= 7 ? parse_count(argv[5], "BIG_MIN") : 0;
    unsigned long long big_max = argc >= 7 ? parse_count(argv[6], "BIG_MAX") : 0;
    rng_state = argc == 8 ? parse_count(argv[7], "SEED") : 1;
    if (count == 0 || big_count > count || big_min > big_max) {
        fprintf(stderr, "make_game: inconsistent arguments\n");
        return 2;
    }
    make_words();

    unsigned long long* sizes = calloc(count, sizeof *sizes);
    double* weights = calloc(count, sizeof *weights);
    if (!sizes || !weights) return 1;
    unsigned long long big_total = 0;
    for (unsigned long long i = 0; i < big_count; ++i) {
        sizes[i] = big_min + (big_max > big_min ? next_random() % (big_max - big_min + 1) : 0);
        big_total += sizes[i];
    }
    unsigned long long rest = total > big_total ? total - big_total : 0;
    double weight_sum = 0;
    for (unsigned long long i = big_count; i < count; ++i) {
        double r = 0.02 + next_unit();
        weights[i] = r * r * r * r;
        weight_sum += weights[i];
    }
    for (unsigned long long i = big_count; i < count; ++i) {
        sizes[i] = (unsigned long long)((double)rest * weights[i] / weight_sum);
        if (sizes[i] == 0) sizes[i] = 1;
    }

    unsigned long long kind_files[KIND_COUNT] = {0}, kind_bytes[KIND_COUNT] = {0};
    unsigned long long line = 0, record = 0;
    size_t dir_length = strlen(dir);
    char* path = malloc(dir_length + 256);
    if (!path) return 1;
    for (unsigned long long i = 0; i < count; ++i) {
        /* Big files rotate through the kinds; small ones are mostly text and
         * binary, with one in four already compressed. */
        int kind = i < big_count ? (int)(i % KIND_COUNT) : (int)(next_random() % 4 == 0 ? KIND_NOISE : next_random() % 2);
        const char* folder = FOLDERS[next_random() % (sizeof FOLDERS / sizeof FOLDERS[0])];
        unsigned area = (unsigned)(next_random() % 6);
        unsigned depth = (unsigned)(next_random() % 3);
        int length = snprintf(path, dir_length + 256, "%s/%s/area%u", dir, folder, area);
        if (depth >= 1) length += snprintf(path + length, 64, "/part%u", (unsigned)(next_random() % 4));
        if (depth >= 2) length += snprintf(path + length, 64, "/lod%u", (unsigned)(next_random() % 3));
        snprintf(path + length, 64, "/%s_%04llu.%s", i < big_count ? "pack" : "item", i,
                 EXTENSIONS[kind][next_random() % 3]);
        make_parents(path);
        FILE* file = fopen(path, "wb");
        if (!file) {
            fprintf(stderr, "make_game: cannot write %s: %s\n", path, strerror(errno));
            return 1;
        }
        unsigned long long left = sizes[i];
        while (left > 0) {
            size_t piece = left < CHUNK ? (size_t)left : CHUNK;
            if (kind == KIND_TEXT) fill_text(chunk, piece, &line);
            else if (kind == KIND_BINARY) fill_binary(chunk, piece, &record);
            else fill_noise(chunk, piece);
            if (fwrite(chunk, 1, piece, file) != piece) break;
            left -= piece;
        }
        if (fclose(file) != 0 || left != 0) {
            fprintf(stderr, "make_game: cannot write %s\n", path);
            return 1;
        }
        kind_files[kind] += 1;
        kind_bytes[kind] += sizes[i];
    }
    for (int k = 0; k < KIND_COUNT; ++k)
        printf("%s: %llu files, %.1f MB\n", KIND_NAMES[k], kind_files[k], (double)kind_bytes[k] / 1048576.0);
    free(path);
    free(weights);
    free(sizes);
    return 0;
}
