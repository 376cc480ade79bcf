# What the package itself says about how it feeds long runs here, so that
# a test expects what this machine does: its usable CPUs (affinity mask and
# cgroup quota, which may allow one, two or all of the machine's) and the
# instruction sets its CPU runs. No test assumes a count of its own.

# How `expr` feeds its long runs, as the package reports them under
# options(dravelkin.verbose): one condition per reported vector, in walk
# order.
routes_during <- function(expr) {
  routes <- list()
  withr::local_options(dravelkin.verbose = TRUE)
  withCallingHandlers(expr, dravelkin_route = function(m) {
    routes[[length(routes) + 1]] <<- m
    invokeRestart("muffleMessage")
  })
  routes
}

# The route of one run of `bytes` zero bytes with these settings (NULL: the
# default) and DRAVELKIN_THREADS unset, under the limits of the environment
# (R CMD check's _R_CHECK_LIMIT_CORES_, OMP_THREAD_LIMIT).
route_with <- function(threads = NULL, simd = NULL, bytes = 2^21) {
  withr::local_options(dravelkin.threads = threads, dravelkin.simd = simd)
  withr::local_envvar(DRAVELKIN_THREADS = NA)
  routes_during(hash_raw(raw(bytes)))[[1]]
}

# The first instruction set, best first, whose kernels take the pool for a
# long run when far more threads are asked than any machine has; NULL where
# none does (one usable CPU, or two on a CPU whose kernels want three).
# Named outright, a set is used whatever its measured costs: under valgrind,
# which shows the package a CPU of its own and slows the kernels, only a set
# so named takes the pool.
pool_set <- function() {
  for (set in route_with()$usable) {
    if (route_with(threads = 1024, simd = set, bytes = 2^22)$way == "pool") return(set)
  }
  NULL
}

# The most threads a long run takes in this process, whatever is asked for:
# the pool's width on pool_set()'s kernels; 1 where no set takes the pool.
most_threads <- function() {
  set <- pool_set()
  if (is.null(set)) return(1L)
  route_with(threads = 1024, simd = set, bytes = 2^22)$threads
}

# The threads taken when nothing is set, as ?hash gives them: half the
# usable CPUs, at least 1 and at most 8.
default_threads <- function(usable) {
  as.integer(min(8, max(1, usable %/% 2)))
}

# The threads a route starts beside R's own: the pool's workers, or none.
extra_threads_of <- function(route) {
  if (route$way == "pool") route$threads - 1L else 0L
}
