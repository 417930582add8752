// Submodule `random`: seeding of the process-global generator. Nothing draws
// numbers from it; seeding replaces its state.
#include "random.hpp"

#include <mutex>

#include "submodules.hpp"

namespace {

// A ChaCha block generator: four blocks of output buffer with a read
// position (64 = used up) and the 16-word state.
struct ChaChaState {
    std::array<uint32_t, 64> buffer{};
    uint32_t index = 64;
    std::array<uint32_t, 16> state{};

    static ChaChaState from_key(const std::array<uint32_t, 8>& key) {
        ChaChaState s;
        // "expand 32-byte k" as four little-endian words.
        s.state[0] = 0x61707865u;
        s.state[1] = 0x3320646eu;
        s.state[2] = 0x79622d32u;
        s.state[3] = 0x6b206574u;
        for (int w = 0; w < 8; ++w) s.state[4 + w] = key[w];
        // Block counter and stream identifier start at zero.
        return s;
    }
};

// The lock with a poison flag that a holder's fault sets.
struct GlobalRng {
    std::mutex mutex;
    bool poisoned = false;
    // The built-in default key (all zeros) until the first seeding.
    ChaChaState state = ChaChaState::from_key({});
};

GlobalRng& global_rng() {
    // Created once per process, never freed.
    static GlobalRng* rng = new GlobalRng();
    return *rng;
}

// Runs f on the state under the lock. A poisoned lock refuses; a fault
// inside f poisons it for good.
template <class F>
auto with_locked_rng(F&& f) {
    GlobalRng& rng = global_rng();
    std::lock_guard<std::mutex> lock(rng.mutex);
    if (rng.poisoned) bind::panic("global RNG mutex poisoned");
    try {
        return f(rng.state);
    } catch (...) {
        rng.poisoned = true;
        throw;
    }
}

}  // namespace

std::array<uint32_t, 8> chacha_key_from_seed(uint64_t seed) {
    std::array<uint32_t, 8> key{};
    uint64_t s = seed;
    for (int w = 0; w < 8; ++w) {
        s = s * 6364136223846793005ull + 11634580027462260723ull;
        const auto x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<unsigned>(s >> 59);
        key[w] = (x >> r) | (x << ((32u - r) & 31u));
    }
    return key;
}

void seed_global_rng(uint64_t seed) {
    const ChaChaState fresh = ChaChaState::from_key(chacha_key_from_seed(seed));
    with_locked_rng([&](ChaChaState& st) { st = fresh; });
}

namespace {

PyObject* seed_rng(bind::Args& a) {
    seed_global_rng(a.u64("seed"));
    return bind::none();
}
constexpr char kSeedRngDoc[] =
    "seed_rng(seed)\n--\n\n"
    "Seed the process-global RNG.\n\n"
    "The Python layer's `set_random_seed` calls this as a deterministic seeding side\n"
    "effect; it returns None.\n\n"
    "Parameters\n----------\n"
    "seed : int\n    Non-negative seed value.";

}  // namespace

void init_random_module(bind::Module& m) { m.def<seed_rng>(kSeedRngDoc); }
