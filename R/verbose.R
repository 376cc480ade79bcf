# How long runs are fed, for those who want to see it. Under
# options(dravelkin.verbose = TRUE) the native walk calls report_route()
# once for every vector long enough to read the instruction-set settings
# (1 KB and more; from 256 KB the thread settings too), and for each
# shorter one that the kernels take once those are read (512 bytes and
# more), right after the vector is fed, with the way it was fed and the
# threads that were handed its pieces; other vectors take the serial step
# and are not reported. hash_raw() reports only vectors in memory: an
# ALTREP raw vector is always read region by region on the serial step.

report_route <- function(bytes, way, threads, kernels, usable) {
  how <- switch(way,
    "serial step" = "the serial step",
    "fast feed" = sprintf("the fast feed on one thread, %s kernels", kernels),
    "pool" = sprintf("the fast feed on %d threads, %s kernels", threads, kernels)
  )
  text <- sprintf("dravelkin: %s bytes on %s (this CPU runs %s).",
                  format(bytes, big.mark = ",", scientific = FALSE), how,
                  paste(usable, collapse = ", "))
  message(structure(
    class = c("dravelkin_route", "message", "condition"),
    list(message = paste0(text, "\n"), call = NULL, bytes = bytes, way = way,
         threads = threads, kernels = kernels, usable = usable)
  ))
}
