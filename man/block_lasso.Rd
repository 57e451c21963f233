\name{block_lasso}
\alias{block_lasso}
\alias{blocklasso}
\alias{blocklasso-package}
\title{Weighted lasso fitted jointly over blocks of observations}
\description{
Fits a lasso with one penalty weight per coefficient jointly over blocks of
observations. Every block owns its own rows and its own coefficients; the
blocks share one penalty level \code{lambda}. The fit is cyclic coordinate
descent with soft thresholding in the package's native library, for each
value of \code{lambda}, and every fit is then checked against the lasso
optimality conditions.
}
\usage{
block_lasso(x, y, blocks, lambda, penalty.factor = rep(1, ncol(x)))
}
\arguments{
  \item{x}{the design, in one of two forms.
    \emph{Matrix form:} a numeric \eqn{n \times p}{n x p} matrix. Block
    \eqn{k} owns the \code{blocks[k]} rows that follow those of block
    \eqn{k-1} (block 1 starts at row 1) and the \eqn{q = p/K} columns
    \eqn{(k-1)q+1, \ldots, kq}{(k-1)q+1, ..., kq}, where \eqn{K} is
    \code{length(blocks)}. Only these diagonal blocks of \code{x} are used.
    \emph{List form:} a list of \eqn{K} numeric matrices with the same number
    \eqn{q} of columns, one per block; the names of the list name the blocks.
    The blocks go to the library as they are, one after another, so memory
    follows the data: no \eqn{n \times p}{n x p} matrix is built.
    Column names, where present, name the coefficients.}
  \item{y}{the response: a numeric vector of length \code{nrow(x)} in the
    matrix form, a list of \eqn{K} numeric vectors, \code{y[[k]]} of length
    \code{nrow(x[[k]])}, in the list form. No intercept is fitted and nothing
    is centred or scaled (see Details).}
  \item{blocks}{matrix form only: the number of rows in each block, whole
    non-negative numbers adding up to at most \code{nrow(x)} (rows after the
    last block are not used); \code{ncol(x)} must be a multiple of
    \code{length(blocks)}. The names, where present, name the blocks. Omit it
    in the list form, where every matrix is a block.}
  \item{lambda}{the penalty level: one non-negative number, or a decreasing
    vector of them (one fit per value). When missing, a path of 50 values
    evenly spaced on a log scale from the smallest \code{lambda} at which every
    penalised coefficient is 0 (to within rounding) down to 1/1000 of it. When
    there is nothing to penalise (every weight 0, or \code{y} orthogonal to
    every penalised column) the default is the single value 0.}
  \item{penalty.factor}{the non-negative penalty weight of each of the
    \eqn{p = Kq} coefficients, in the order of the coefficients (block 1's
    \eqn{q} coefficients first). 0 leaves a coefficient unpenalised. The
    default is 1 for every coefficient, in either form.}
}
\details{
For the coefficients \eqn{b_k} of block \eqn{k}, with the block's rows
\eqn{X_k}, \eqn{y_k} and weights \eqn{w_k}, the fit minimises
\deqn{\frac{1}{2} \| y_k - X_k b_k \|^2 + \lambda \sum_j w_{kj} |b_{kj}|}{%
1/2 ||y_k - X_k b_k||^2 + lambda sum_j w_kj |b_kj|}
one coordinate at a time, coefficients in order, from all coefficients zero,
until the sum over all blocks of the squared changes in one sweep is at most
\eqn{10^{-4}}{1e-4}, or after 50 sweeps. The numbers are exactly those of the
native entry \code{X_main_block}, to the last bit, on every machine.

A column that is zero over its block's rows (and every coefficient of a block
with no rows) gets the coefficient 0.

\strong{Optimality.} The native fit stops after at most 50 sweeps whether or
not it has reached the optimum. On raw, uncentred data the columns of a block
are far from orthogonal and coordinate descent crawls: the returned fit can
sit tens of percent above the optimal objective. Every fit is therefore
checked, block by block: a dual point built from the residual (corrected so
that the optimality equations of the non-zero and unpenalised coefficients
hold) gives a lower bound on the optimal objective, and the relative duality
gap \eqn{(P - D)/P} of the fit's objective \eqn{P} and that bound \eqn{D} is
stored in \code{optimality}. It is 0 at the optimum (rounding level for a fit
that reached it) and bounds from above how far the objective lies above its
optimum, as a fraction of the objective. When it exceeds \code{tolerance}
(0.001) for some fit, \code{block_lasso} warns, naming the \code{lambda}
values and blocks. Centring \code{y} and the columns of \code{x} within each
block (which gives each block its own intercept) and scaling the columns
usually lets the fit reach the optimum.

The native library writes nothing on a normal call. It ends the R process
only when the heap refuses its working storage.
}
\value{
An object of class \code{"block_lasso"}, a list with
  \item{coefficients}{the \eqn{p \times L}{p x L} matrix of fitted
    coefficients, one column per value of \code{lambda}; row names
    \code{"block:column"}, column names \code{s1}, \ldots, \code{sL}.}
  \item{lambda}{the \eqn{L} values of \code{lambda} used.}
  \item{blocks}{the number of rows of each block, named by block.}
  \item{penalty.factor}{the weights used, named like the coefficients.}
  \item{optimality}{the \eqn{L \times K}{L x K} matrix of relative duality
    gaps, one per fit and block (see Details); \code{NaN} where the
    coefficients are not finite.}
  \item{tolerance}{the gap above which a fit is reported as not optimal.}
  \item{call}{the matched call.}
Methods: \code{print}, \code{coef}, \code{predict} and \code{plot}; see
\code{\link{predict.block_lasso}}.
}
\seealso{\code{\link{predict.block_lasso}}, \code{\link{plot.block_lasso}}}
\examples{
## Sepal length on the three other measurements, one block per species:
## every species has its own coefficients, all share one penalty.
predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
x <- lapply(split(iris[predictors], iris$Species), as.matrix)
y <- split(iris$Sepal.Length, iris$Species)

## Centring within each species gives every species its own intercept and
## lets the solver reach the optimum.
xc <- lapply(x, scale, scale = FALSE)
yc <- lapply(y, function(v) v - mean(v))
fit <- block_lasso(xc, yc)
fit
coef(fit)[, c(10, 30, 50)]
plot(fit)

## The same fit in the matrix form: the rows sorted by species, the design
## with each species' columns in its own block.
d <- iris[order(iris$Species), ]
sizes <- table(d$Species)
X <- matrix(0, nrow(d), 9)
X[1:50, 1:3] <- xc$setosa
X[51:100, 4:6] <- xc$versicolor
X[101:150, 7:9] <- xc$virginica
fit2 <- block_lasso(X, unlist(yc), blocks = sizes, lambda = fit$lambda)
all.equal(unname(coef(fit)), unname(coef(fit2)))

## Raw data: the fit stops short of the optimum, and says so.
raw <- withCallingHandlers(block_lasso(x, y, lambda = c(10, 1)),
                           warning = function(w) invokeRestart("muffleWarning"))
raw$optimality
}
\keyword{regression}
