/* A library the lazy-binding tests load themselves: functions whose arguments fill every
   argument register and spill onto the stack, and a variadic one (its caller passes the count
   of vector registers in %al). */
#include <stdarg.h>

double vemo_lazy_testlib_mix(int a, double b, long c, double d, int e, double f, long g,
                             double h, int i, double j, long k, double l, int m, double n,
                             long o, double p, int q, double r) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k +
         12 * l + 13 * m + 14 * n + 15 * o + 16 * p + 17 * q + 18 * r;
}

double vemo_lazy_testlib_sum(int count, ...) {
  va_list args;
  va_start(args, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(args, double) * (i + 1);
  va_end(args);
  return sum;
}
