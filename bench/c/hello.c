/* Start-up floor: the cheapest useful C program. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
