library(testthat)
library(dravelkin)

test_check("dravelkin")
