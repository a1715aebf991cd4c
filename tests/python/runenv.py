"""How this test run was set up (scripts/test.sh sets the variables)."""

import os

# Under AddressSanitizer (the extension built with CORVANE_SANITIZE and the
# runtime preloaded): address-space limits cannot be set (the sanitizer
# reserves terabytes of shadow memory) and the allocator's quarantine makes
# resident memory grow, so those tests are left to the plain build there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# Rounds of the concurrent-threads test: each of its threads makes every
# call this many times (a count, not a time, so that a slow or loaded
# machine runs the same test). Fewer under the sanitizers, which make each
# call about ten times slower.
STRESS_ROUNDS = int(os.environ.get("CORVANE_STRESS_ROUNDS", "20" if SANITIZED else "200"))

# Hypothesis examples per property test, relative to the counts in the tests:
# halved under the sanitizers, whose run looks for memory errors rather than
# wrong values.
EXAMPLES_SCALE = float(os.environ.get("CORVANE_EXAMPLES_SCALE", "0.5" if SANITIZED else "1"))
