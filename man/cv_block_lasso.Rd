\name{cv_block_lasso}
\alias{cv_block_lasso}
\alias{print.cv_block_lasso}
\alias{plot.cv_block_lasso}
\alias{coef.cv_block_lasso}
\alias{predict.cv_block_lasso}
\title{Cross-validation of a block_lasso fit}
\description{
Fits \code{\link{block_lasso}} on all rows, then estimates its prediction
error at every value of its \code{lambda} path by k-fold cross-validation with
folds drawn within every block, and chooses \code{lambda.min} and
\code{lambda.1se} as glmnet's \code{cv.glmnet} does.
}
\usage{
cv_block_lasso(x, y, group, \dots, nfolds = 10, foldid,
               type.measure = c("default", "deviance", "class", "auc", "mse",
                                "mae"),
               threads = NULL)

\method{print}{cv_block_lasso}(x, digits = max(3L, getOption("digits") - 3L), \dots)

\method{plot}{cv_block_lasso}(x, sign.lambda = 1, \dots)

\method{coef}{cv_block_lasso}(object, s = c("lambda.1se", "lambda.min"), \dots)

\method{predict}{cv_block_lasso}(object, newx, s = c("lambda.1se", "lambda.min"), \dots)
}
\arguments{
  \item{x, y, group, \dots}{the data and settings of the fit, in any form
    \code{\link{block_lasso}} takes (omit \code{group} for the list and
    block-diagonal forms). An argument that \code{block_lasso} does not know
    is an error. For \code{print}, \code{plot}: \code{x} is the result of
    \code{cv_block_lasso}; \code{plot} passes graphical parameters in
    \code{\dots} (named) to \code{\link[graphics]{plot}}, where they replace
    the defaults (\code{ylim}, \code{xlab}, \code{ylab}, ...); \code{col},
    \code{pch} and \code{cex} draw the points of the mean error, and
    \code{main} is written above the numbers of non-zero coefficients;
    \code{coef} and \code{predict} pass them to
    \code{\link{coef.block_lasso}} and \code{\link{predict.block_lasso}}.}
  \item{nfolds}{the number of folds, at least 3 and at most the number of
    rows (10 by default, or the number of rows when there are fewer). Each
    block's rows are spread over the folds as evenly as its size allows, in a
    random order (\code{set.seed} makes it reproducible), and so are the fold
    sizes: every fold's fit sees every block and every block is tested in
    every fold it has rows for.}
  \item{foldid}{instead of \code{nfolds}: the fold of every row, whole
    numbers (at least 3 distinct ones), given like \code{y}: in the caller's
    row order for the grouping-vector and formula forms, block after block for
    the block-diagonal form, one vector per block (a list, matched by name
    when named) or one vector over all rows block after block for the list
    form.}
  \item{type.measure}{the prediction error, with cv.glmnet's choices per
    family (\code{"default"}: the first of each): least squares
    \code{"mse"} (mean squared error; \code{"deviance"} is the same) or
    \code{"mae"} (mean absolute error); binomial \code{"deviance"}
    (\eqn{-2} times the log-likelihood, the probabilities kept within
    \eqn{[10^{-5}, 1 - 10^{-5}]}{[1e-5, 1 - 1e-5]}), \code{"class"}
    (misclassification), \code{"auc"} (the area under the ROC curve, per
    fold; the largest is best), \code{"mse"} or \code{"mae"} (over both
    classes, as cv.glmnet reckons them: twice those of the probability);
    Poisson \code{"deviance"}, \code{"mse"} or \code{"mae"}. The family
    is the one given in \code{\dots} to \code{block_lasso}.}
  \item{threads}{the number of threads (as for \code{\link{block_lasso}}) for
    the full fit and the fold fits, restored afterwards; \code{NULL} leaves
    the setting in force.}
  \item{object}{the result of \code{cv_block_lasso}.}
  \item{s}{\code{"lambda.1se"} (the default), \code{"lambda.min"}, or values of
    \code{lambda} as for \code{\link{coef.block_lasso}}.}
  \item{newx}{new data as for \code{\link{predict.block_lasso}}.}
  \item{digits}{significant digits shown.}
  \item{sign.lambda}{\code{-1} to plot against \eqn{-\log \lambda}{-log
    lambda}.}
}
\details{
For every fold the model is refitted on the other rows, with the full fit's
settings (from the data the full fit keeps) at the full fit's
\code{lambda} values with the full fit's penalty per observation, and
predicts the held-out rows.

\strong{The scale of the fold fits.} \code{lambda} is on the scale of a
sum (see \sQuote{The objective} in \code{\link{block_lasso}}): the full
fit of block \eqn{k}'s \eqn{n_k} rows at \code{lambda} is, per
observation, the lasso at \eqn{\lambda / n_k}{lambda / n_k}. Every fold
fit keeps that penalty per observation, as \code{cv.glmnet} does (it fits
every fold at the same \code{lambda} on its scale of a mean): block
\eqn{k}'s fold of \eqn{m_k} training rows is fitted at
\eqn{\lambda m_k / n_k}{lambda m_k / n_k}. Blocks then have different
penalty levels within one fold fit; the fold fit is
\code{block_lasso()} on the training rows at the full fit's \code{lambda}
with block \eqn{k}'s penalty weights multiplied by \eqn{m_k / n_k}, which
is the same problem (\eqn{\lambda w m_k / n_k}{lambda w m_k / n_k} in
either order, up to the rounding of one product). With weights, the
training rows' weights are scaled to add up to \eqn{m_k}. On one block,
\code{cvm} and \code{cvsd} are \code{cv.glmnet}'s at \code{lambda / n}
and the same folds, in every family and for every measure. A block of a
fold fit that stopped at the end of its path predicts from its last fit at
the later \code{lambda} values.

The mean error of each fold (weighted by the observation weights, if any,
as the fit uses them: scaled within each block) gives \code{cvm}, the mean
over the folds weighted by their total weight, and \code{cvsd}, the weighted
standard deviation of the fold means divided by the square root of the number
of folds less one. \code{lambda.min} is the largest \code{lambda} with the
least \code{cvm}; \code{lambda.1se} the largest \code{lambda} whose
\code{cvm} is at most \code{cvm + cvsd} at \code{lambda.min}. Warnings of the
fold fits are gathered into one.

Where more than one thread is allowed (\code{threads}, or the setting of
\code{\link{blocklasso_threads}}), the fold fits run in forked processes
(\code{\link[parallel]{mclapply}}), as many as the threads and at most one
per fold, each with the library on one thread; where processes do not fork,
or on one thread, they run one after another. Either way the results are
the bits of the plain loop over the folds. Each process holds the data of
its fold fit.
\code{options(blocklasso.cv.parallel = FALSE)} keeps the folds in one
process; \code{TRUE} forks for them even on one thread.
}
\value{
An object of class \code{"cv_block_lasso"}, a list with
  \item{lambda}{the full fit's \code{lambda} values.}
  \item{cvm, cvsd}{the mean prediction error of every \code{lambda} and its
    standard error; \code{cvup}, \code{cvlo}: \code{cvm} plus and minus
    \code{cvsd}.}
  \item{nzero}{the number of non-zero coefficients of every full fit.}
  \item{name}{the name of the measure.}
  \item{block_lasso.fit}{the fit on all rows.}
  \item{lambda.min, lambda.1se}{the chosen values; \code{index} their
    positions in \code{lambda}.}
  \item{foldid}{the folds, in the form \code{foldid} is given.}
  \item{call}{the call.}
\code{coef} and \code{predict} give the full fit's coefficients and
predictions at \code{s}; \code{plot} draws \code{cvm} with error bars of one
standard error against \eqn{\log \lambda}{log lambda}, dotted lines at
\code{lambda.min} and \code{lambda.1se} and the number of non-zero
coefficients along the top.
}
\seealso{\code{\link{block_lasso}}, \code{\link{predict.block_lasso}}}
\examples{
x <- iris[, c("Sepal.Width", "Petal.Length", "Petal.Width")]
set.seed(1)
cv <- cv_block_lasso(x, iris$Sepal.Length, group = iris$Species, nlambda = 30,
                     nfolds = 5)
cv
plot(cv)
plot(cv, ylim = c(0, 0.5), xlab = "log(lambda)", col = "blue")
coef(cv, s = "lambda.min")
head(predict(cv, x, group = iris$Species))

## Fixed folds: the same numbers on every run.
folds <- rep_len(1:5, 150)
a <- cv_block_lasso(x, iris$Sepal.Length, group = iris$Species, nlambda = 30,
                    foldid = folds)
b <- cv_block_lasso(x, iris$Sepal.Length, group = iris$Species, nlambda = 30,
                    foldid = folds)
identical(a$cvm, b$cvm)
}
\keyword{regression}
