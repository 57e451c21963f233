\name{predict.block_lasso}
\alias{predict.block_lasso}
\alias{coef.block_lasso}
\alias{print.block_lasso}
\alias{plot.block_lasso}
\alias{fitted.block_lasso}
\alias{residuals.block_lasso}
\alias{deviance.block_lasso}
\title{Coefficients, predictions, fitted values and plots of a block_lasso fit}
\description{
Coefficients and predictions at any value of \code{lambda} (interpolated
along the path or refitted), fitted values and residuals in the caller's row
order, the residual sum of squares of every fit, a printed summary and
coefficient-path plots of a fit made by \code{\link{block_lasso}}.
}
\usage{
\method{coef}{block_lasso}(object, s = NULL, exact = FALSE, \dots)

\method{predict}{block_lasso}(object, newx, s = NULL,
        type = c("link", "response", "class", "coefficients", "nonzero"),
        exact = FALSE, group, blocks, newoffset, \dots)

\method{fitted}{block_lasso}(object, s = NULL, \dots)

\method{residuals}{block_lasso}(object, s = NULL, \dots)

\method{deviance}{block_lasso}(object, \dots)

\method{print}{block_lasso}(x, digits = max(3L, getOption("digits") - 3L), \dots)

\method{plot}{block_lasso}(x, xvar = c("lambda", "norm", "dev"), label = FALSE, blocks,
     legend = !label, \dots, which)
}
\arguments{
  \item{object, x}{a fit returned by \code{\link{block_lasso}}.}
  \item{s}{the values of \code{lambda} at which to give coefficients or
    predictions, on the scale of \code{\link{block_lasso}}'s \code{lambda}, in
    any order; by default every value of the fit's path. A value between two
    values of the path gets the coefficients interpolated linearly in
    \code{lambda} between those two fits (as glmnet does); a value above the
    path's first value gets the first fit, one below its last value the last
    fit. With \code{exact = TRUE} the model is refitted instead.}
  \item{exact}{\code{TRUE} to refit the model at the values of \code{s} that
    are not on the path: the fit keeps its data, so nothing needs to be given
    again. The refit runs the path through the fit's \code{lambda} values and
    \code{s} together, with the fit's settings.}
  \item{newx}{new data, in any form of \code{block_lasso}'s \code{x}:
    \itemize{
      \item a numeric matrix, data.frame or sparse matrix (Matrix package)
        with the \eqn{q} columns of a block and \code{group} giving the block
        of every row, rows in any order. Named columns are taken by name
        (other columns are left out; where the blocks name their columns
        differently, each block's rows by that block's names), and new data
        that lack a column of the fit are refused, naming it; unnamed columns
        are taken by position;
      \item for a formula fit, a data.frame with the variables of the
        formula; the blocks are read from the fit's \code{group} formula
        unless \code{group} is given;
      \item a list of matrices (or data.frames), one per block, named by the
        blocks (any of them, in any order) or, unnamed, one for every block in
        the fit's order;
      \item a block-diagonal matrix with \eqn{Kq} columns and \code{blocks}
        giving the rows of every block, block after block (by default, for a
        fit made from that form, the fit's own block sizes). Its columns go
        by position; column names, where given, must be the fit's.
    }
    Not needed for \code{type = "coefficients"} or \code{"nonzero"}.}
  \item{type}{as glmnet's: \code{"link"} (the default), the linear
    predictor \eqn{a_k + x b_k} (+ offset); \code{"response"}, the fitted
    mean: the same for least squares, the probability of the second class
    for the binomial family, \eqn{e^\eta}{exp(eta)} for the Poisson family;
    \code{"class"} (binomial only), the class of the larger probability
    (\code{fit$classnames}); \code{"coefficients"} gives \code{coef(object,
    s)}; \code{"nonzero"} the indices of the non-zero coefficients. Where a
    block stopped at the end of its path (\code{fit$fitted}) its
    coefficients at the later \code{lambda} values are \code{NA}, and so
    are the predictions of its rows there, with one warning.}
  \item{group}{the block of every row of \code{newx}: a factor or vector of
    block names. A name that is not a block of the fit is an error.}
  \item{newoffset}{the offset of every new row, required when the fit has an
    offset: a vector like \code{group}, or a list like a list \code{newx}.}
  \item{digits}{significant digits for \code{lambda}.}
  \item{xvar}{the x axis of the paths: \code{"lambda"} (\eqn{\log \lambda}{log
    lambda}, positive values only), \code{"norm"} (the block's L1 norm of its
    coefficients) or \code{"dev"} (the fraction of deviance explained,
    \code{dev.ratio}).}
  \item{label}{\code{TRUE} to write the column names beside the least
    penalised end of the paths.}
  \item{blocks}{\code{predict}: the number of rows of every block of a
    block-diagonal \code{newx}, in the fit's block order. \code{plot}: the
    blocks to draw, by number or name; by default all of them up to the
    first 12, with a message when there are more.}
  \item{which}{\code{plot}: the older name of \code{blocks}.}
  \item{legend}{whether to draw a legend of the columns (one below the
    panels when all blocks name their columns alike, else one per panel).}
  \item{\dots}{\code{plot}: graphical parameters (named) for
    \code{\link[graphics]{matplot}}, such as \code{col}, \code{lty},
    \code{lwd}, \code{xlab}, \code{ylab}, \code{xlim} and \code{ylim}; they
    replace the defaults, and \code{col} and \code{lty} are used by the
    legend and labels too. \code{main} replaces the block names above the
    panels (one title for all, or one per panel). Anywhere else an argument
    that is not one of the above is an error (it is never silently
    ignored).}
}
\value{
\code{coef}: a matrix with one column per value of \code{s} (named
\code{s1}, \code{s2}, \ldots; the path's own labels \code{s0}, \code{s1},
\ldots when \code{s} is \code{NULL}) and, for every block, a row
\code{"<block>:(Intercept)"} (for a fit with an intercept) followed by the
block's coefficients \code{"<block>:<column>"}.

\code{predict}: for \code{"link"}/\code{"response"}/\code{"class"}, a matrix with one row per
row of \code{newx} in the order of \code{newx}, or for a list \code{newx} a
list of such matrices named like \code{newx}; for \code{"coefficients"} as
\code{coef}; for \code{"nonzero"} a list with one named integer vector per
value of \code{s}, the rows of \code{object$beta} that are not zero.

\code{fitted} and \code{residuals}: the fitted means (as \code{type =
"response"}) and the response residuals \eqn{y - \hat y}{y - fitted} of
the fit's own rows, in the caller's order: one
row per row of \code{x} for the grouping-vector and formula forms, one
matrix per block (a named list) for the list form, block after block for the
block-diagonal form. The rows keep the row names of \code{x}, as
\code{predict} on the same data gives them.

\code{deviance}: the deviance of every fit over all blocks, for least
squares the (weighted) residual sum of squares, \code{(1 - dev.ratio) *
nulldev} (a block that stopped at the end of its path counts at its last
fit).

\code{print} shows, as glmnet does, for every fit the number of non-zero
coefficients (\code{Df}), the percentage of deviance explained (\code{\%Dev})
and \code{Lambda}, followed by a line on the certificate: the largest relative
duality gap of any fit and block, where it is, and how many fits miss
\code{thresh}. \code{print} and \code{plot} return \code{x} invisibly;
\code{plot} draws one panel per block with the number of non-zero
coefficients of the block along the top.
}
\seealso{\code{\link{block_lasso}}, \code{\link{cv_block_lasso}}}
\examples{
## Sepal length on the three other measurements, one block per species;
## the rows in any order.
x <- iris[, c("Sepal.Width", "Petal.Length", "Petal.Width")]
fit <- block_lasso(x, iris$Sepal.Length, group = iris$Species, nlambda = 20)
fit

## Coefficients between the path's values, and refitted there.
coef(fit, s = 0.5)
coef(fit, s = 0.5, exact = TRUE)
predict(fit, type = "nonzero", s = c(5, 0.5))

## New rows of any species, in any order; a list matched by name.
new <- iris[c(150, 1, 75), ]
predict(fit, new, group = new$Species, s = c(1, 0.1))
predict(fit, list(virginica = as.matrix(x[150, ])), s = 0.1)

## Fitted values and residuals in the order of the rows of iris.
head(fitted(fit, s = 0.1))
sum(residuals(fit, s = 0.1)^2)
deviance(fit)[1:3]

plot(fit, label = TRUE)
plot(fit, xvar = "dev", blocks = "versicolor", col = c("black", "red", "blue"),
     lwd = 2, ylim = c(-1, 1))
}
\keyword{regression}
