\name{predict.block_lasso}
\alias{predict.block_lasso}
\alias{coef.block_lasso}
\alias{print.block_lasso}
\alias{plot.block_lasso}
\title{Methods for block_lasso fits}
\description{
Coefficients, predictions, a printed summary and coefficient-path plots of a
fit made by \code{\link{block_lasso}}.
}
\usage{
\method{coef}{block_lasso}(object, \dots)

\method{predict}{block_lasso}(object, newx, blocks = object$blocks, \dots)

\method{print}{block_lasso}(x, digits = max(3L, getOption("digits") - 3L), \dots)

\method{plot}{block_lasso}(x, which = seq_len(min(length(x$blocks), 12L)),
     legend = TRUE, \dots)
}
\arguments{
  \item{object, x}{a fit returned by \code{\link{block_lasso}}.}
  \item{newx}{new data, in either form of \code{block_lasso}'s \code{x},
    whichever form the fit was made from: a numeric matrix with as many
    columns as the fit has coefficients, its rows in blocks given by
    \code{blocks}; or a list of one numeric matrix per block, each with the
    block's number of coefficients as columns.}
  \item{blocks}{matrix form of \code{newx} only: the number of rows of each
    block in \code{newx}, as for \code{block_lasso}; by default the fit's own
    block sizes.}
  \item{digits}{significant digits for \code{lambda}.}
  \item{which}{the blocks to plot, by number or name; by default all of them,
    up to the first 12.}
  \item{legend}{whether each panel gets a legend of its coefficients.}
  \item{\dots}{\code{plot}: further graphical parameters for
    \code{\link[graphics]{matplot}}; otherwise not used.}
}
\value{
\code{coef}: the \eqn{p \times L}{p x L} coefficient matrix, one column per
value of \code{lambda}.

\code{predict}: the fitted values \eqn{X_k b_k} of every block, one column per
value of \code{lambda}. For a matrix \code{newx}, an \code{nrow(newx)} by
\eqn{L} matrix (rows after the last block are \code{NA}); for a list, a list
of one matrix per block.

\code{print} shows, for every \code{lambda}, the number of non-zero
coefficients in each block (in all blocks together when there are more than
eight) and the relative duality gap of the worst block, marking fits that stop
short of the optimum. \code{print} and \code{plot} return \code{x} invisibly;
\code{plot} draws one panel per block with the coefficient paths against
\eqn{\log \lambda}{log(lambda)} (positive values of \code{lambda} only).
}
\seealso{\code{\link{block_lasso}}}
\examples{
set.seed(1)
x <- list(a = matrix(rnorm(40), 20, 2), b = matrix(rnorm(60), 30, 2))
y <- list(rnorm(20), rnorm(30))
fit <- block_lasso(x, y, lambda = c(5, 1, 0.1))
coef(fit)
str(predict(fit, x))
predict(fit, list(matrix(1, 1, 2), matrix(0, 2, 2)))
plot(fit)
}
\keyword{regression}
