/* A library for the tests of loading at the first call: functions whose
 * arguments fill every register the calling convention passes them in, and
 * go on to the stack. */

#include <stdarg.h>
#include <string.h>

/* Each argument weighted by its position, so that any two swapped or lost
 * change the result. */
double lazy_probe_mix(int a, double b, long c, double d, const char* e, double f, int g, double h, long i, double j,
                      double k, long l, double m, double n, long o, double p) {
  return a * 1.0 + b * 2 + c * 3.0 + d * 4 + (double)strlen(e) * 5 + f * 6 + g * 7.0 + h * 8 + i * 9.0 + j * 10 +
         k * 11 + l * 12.0 + m * 13 + n * 14 + o * 15.0 + p * 16;
}

/* The sum of count doubles: a variadic call also says in %al how many vector
 * registers it used. */
double lazy_probe_sum(int count, ...) {
  va_list ap;
  double total = 0;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) total += va_arg(ap, double) * (i + 1);
  va_end(ap);
  return total;
}

long lazy_probe_add(long a, long b) { return a + b; }

/* What the caller left in %al: a variadic call puts there how many vector
 * registers carry its arguments. */
__asm__(".text\n\t.globl lazy_probe_vector_count\n\t.type lazy_probe_vector_count, @function\n"
        "lazy_probe_vector_count:\n\tmovzbl %al, %eax\n\tret\n\t.size lazy_probe_vector_count, .-lazy_probe_vector_count\n");
