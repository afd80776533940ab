// The Library page of a Library of 20,000 songs and 200 playlists against the floor of reading and
// parsing the same files (see common/page_bench.hpp). Target: <= 2x.
#include "common/page_bench.hpp"

int main() { return run_page_bench({"library page", "/library", 200}); }
