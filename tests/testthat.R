library(testthat)
library(blocklasso)

test_check("blocklasso")
