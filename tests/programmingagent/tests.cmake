# A few uploads move 16 MiB blocks through both ends, which under the thread sanitizer takes tens of
# seconds; the bound leaves room for a loaded machine.
set(test_timeout 180)
