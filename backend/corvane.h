// The corvane backend interface: lifecycle, the device and stream model of
// the CPU backend, and the data operations over raw pointers.
//
// There is one device (0); stream numbers are accepted and ignored; all work
// runs on the calling thread. Data operations do not consult the initialized
// state. They validate lengths so that no input can make a kernel read or
// write outside its arrays (std::invalid_argument for lengths a kernel cannot
// take; std::bad_alloc when scratch memory cannot be obtained).
#pragma once

#include <cstddef>

namespace corvane {

// Lifecycle. initialize() throws std::runtime_error "corvane already
// initialized. Call finalize() first." when already initialized; finalize()
// throws "corvane not initialized." when not initialized.
void initialize();
void finalize();

int get_device_count();           // always 1
void use_device(int device);      // throws unless device == 0
int get_current_device();         // always 0
int get_stream_count();           // hardware threads, at least 1
// Sleeps for microseconds modulo 2^32 (usleep takes 32 bits).
void sleep_us(unsigned long long microseconds, int stream);

// The length checks of the data entries below, for callers that allocate
// outputs first: each throws what its entry would throw before any kernel
// runs, and nothing when the entry would run.
void check_compute_mean_std(size_t n, size_t m);
void check_sliding_dot_product(size_t n, size_t m);
void check_selfjoin(size_t n, size_t m);
void check_abjoin(size_t N1, size_t N2, size_t m);

// Rolling mean and standard deviation of every window of length m of T.
// means and deviations hold n - m + 1 values.
void compute_mean_std(const double* T, double* means, double* deviations,
                      size_t n, size_t m, int stream);

// Sliding dot product of Q (m values) against T (n values) by FFT; out holds
// n - m + 1 values (n + 1 zeros for an empty Q).
void sliding_dot_product(const double* T, const double* Q, double* out,
                         size_t n, size_t m, int stream);

// Matrix profile of T against itself; z-normalized when normalize is true,
// raw Euclidean otherwise. P holds n - m + 1 values.
void selfjoin(const double* T, double* P, size_t n, size_t m, int stream,
              bool normalize);

// Matrix profile of T1 against T2; P holds N1 - m + 1 values.
void abjoin(const double* T1, const double* T2, double* P, size_t N1,
            size_t N2, size_t m, int stream, bool normalize);

}  // namespace corvane
