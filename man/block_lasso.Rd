\name{block_lasso}
\alias{block_lasso}
\alias{blocklasso}
\alias{blocklasso-package}
\title{Weighted lasso fitted jointly over blocks of observations}
\description{
Fits a lasso (or elastic-net) path with one penalty weight per coefficient
jointly over blocks of observations, for least squares, logistic (binomial)
or Poisson regression. Every block owns its own rows, its own coefficients and its
own intercept; all blocks share one penalty level \code{lambda}. The blocks
are most often the levels of a grouping factor: one regression per group, the
groups tied together by the common penalty. The fit is coordinate descent in
the package's native library along a decreasing sequence of \code{lambda},
and by default every block is fitted until a duality gap certifies it to
\code{thresh}.
}
\usage{
block_lasso(x, y, group, blocks, lambda, penalty.factor, intercept = TRUE,
            standardize = TRUE, nlambda = 100, lambda.min.ratio, thresh = 1e-7,
            maxit = 1e5, solver = c("certified", "classic"), weights, offset,
            trace.it = FALSE, ..., family = c("gaussian", "binomial", "poisson"),
            alpha = 1, exclude, data, threads = NULL)
}
\arguments{
  \item{x}{the predictors, in one of four forms (see \sQuote{Forms of input}):
    an \eqn{n \times q}{n x q} numeric matrix, a data.frame of numeric columns
    or a sparse matrix of the \pkg{Matrix} package, with \code{group};
    a formula, with the data in \code{y} and \code{group = ~ g};
    a list of \eqn{K} numeric (or sparse) matrices with \eqn{q} columns each,
    one per block; or the \eqn{n \times Kq}{n x Kq} block-diagonal design,
    with \code{blocks}.}
  \item{y}{the response: a vector of length \eqn{n} (a list of
    \eqn{K} vectors in the list form); in the formula form, the data
    (a data.frame in which the formula and \code{group} are evaluated),
    which may be given as \code{data} instead. For \code{"gaussian"}
    numbers; for \code{"binomial"} 0/1 numbers, \code{TRUE}/\code{FALSE},
    a factor of two levels (the first is 0, as \code{\link[stats]{glm}}
    codes it) or proportions in \eqn{[0, 1]} with the numbers of trials as
    \code{weights}; for \code{"poisson"} non-negative counts (with the log
    exposure as \code{offset}). A two-column matrix of counts is not taken:
    give the proportions and the trials as weights.}
  \item{family}{\code{"gaussian"} (least squares, the default),
    \code{"binomial"} (logistic regression) or \code{"poisson"} (log
    link); the family functions \code{binomial()} and \code{poisson()} with
    their canonical links are taken too. The binomial and Poisson families
    need \code{solver = "certified"}.}
  \item{alpha}{the elastic net's mixing, in \eqn{(0, 1]}, as glmnet's: the
    penalty of coefficient \eqn{j} is \eqn{w_j (\alpha |b_j| + (1 -
    \alpha) b_j^2 / 2)}{w_j (alpha |b_j| + (1 - alpha) b_j^2 / 2)} on the
    standardised coefficient. 1, the default, is the lasso; values below
    1 need \code{solver = "certified"}.}
  \item{group}{a factor or vector of length \eqn{n}, the block of every row
    of \code{x}, in any row order; in the formula form a one-sided formula
    \code{~ g} (or such a vector). The blocks are the levels that occur, in
    level order (sorted values for a vector), and are named by them.}
  \item{blocks}{block-diagonal form only: the number of rows in each block,
    whole non-negative numbers adding up to at most \code{nrow(x)}; block
    \eqn{k} owns the \code{blocks[k]} rows that follow those of block
    \eqn{k-1} and the \eqn{q = } \code{ncol(x)}\eqn{/K} columns
    \eqn{(k-1)q+1, \ldots, kq}{(k-1)q+1, ..., kq}; only these diagonal blocks
    are read, and rows after the last block are not used. The names, where
    given, name the blocks. A label per row is refused with a pointer to
    \code{group}.}
  \item{lambda}{a non-increasing sequence of non-negative penalty levels, on
    the scale of \sQuote{The objective}. Usually left out: the default path
    (see \code{nlambda}) is the one to use.}
  \item{penalty.factor}{non-negative penalty weights \eqn{w_j}: one per
    coefficient (\eqn{p = Kq}, block 1's \eqn{q} coefficients first), or one
    per column (\eqn{q}), the same in every block. 0 leaves a coefficient
    unpenalised; \code{Inf} leaves it out of the model, as glmnet does (see
    \code{exclude}). Default 1 for every coefficient.}
  \item{exclude}{columns left out of the model in every block, as glmnet's
    \code{exclude}: column numbers (1 to \eqn{q}) or column names (of the
    model matrix in the formula form). An excluded coefficient, like one
    whose \code{penalty.factor} is \code{Inf}, is 0 at every \code{lambda},
    and the other coefficients (and the default path) are those of a fit
    without its column. To leave out a column of one block only, give its
    coefficient the weight \code{Inf} in a \code{penalty.factor} of length
    \eqn{p}. Leaving out every coefficient is an error.}
  \item{data}{formula form only: the data, as every formula interface takes
    them; the same as giving them as \code{y}.}
  \item{intercept}{fit an unpenalised intercept in every block (the columns
    and the response are centred within the block).}
  \item{standardize}{divide every column by its standard deviation within
    its block (divisor \eqn{n_k}, weighted with \code{weights}) before
    fitting, so that the penalty applies to the standardised coefficient;
    the coefficients are always returned on the original scale. A column
    that is constant over its block gets the coefficient 0.}
  \item{nlambda}{the number of values in the default path.}
  \item{lambda.min.ratio}{the last value of the default path as a fraction
    of the first; default \code{1e-4} when every block has at least as many
    rows as coefficients, else \code{1e-2}.}
  \item{thresh}{certified rule: the relative duality gap every block must
    reach at every \code{lambda}.}
  \item{maxit}{certified rule: the most sweeps per block and \code{lambda}.}
  \item{solver}{the stopping rule: \code{"certified"} (default) or
    \code{"classic"}; see \sQuote{Stopping rules}.}
  \item{weights}{non-negative observation weights, one per row (in the list
    form a vector over all blocks in block order, or a list of one vector
    per block, matched like \code{y}). Each block's weights are scaled to
    add up to its number of rows \eqn{n_k}, so that a block's fit does not
    depend on the other blocks' weights (see \sQuote{The objective}).
    Default: all 1. A block whose rows all have the weight 0 is refused,
    by name: it has nothing to be fitted to.}
  \item{offset}{a known part of the linear predictor, one value per row
    (forms as for \code{weights}); for least squares it is subtracted from
    \code{y} before the fit, for the other families it is added to the
    linear predictor (the log exposure of a Poisson rate); it is kept for
    prediction (\code{newoffset}).}
  \item{trace.it}{\code{TRUE} or 1 (as glmnet takes it) to show a progress
    bar (\code{\link[utils]{txtProgressBar}}) as the path is fitted;
    \code{FALSE} or 0 not to.}
  \item{threads}{the number of the library's threads for this fit only (a
    whole number, at least 1); \code{NULL}, the default, leaves the setting
    of \code{\link{blocklasso_threads}} (or its default policy) in force. The
    setting before the fit is restored afterwards, also after an error. The
    results are the same bits for any number of threads; a fit with less
    than 32768 rows x coefficients per sweep runs on one thread whatever
    the setting.}
  \item{\dots}{nothing: any further argument is an error, so that a
    misspelt argument is never ignored.}
}
\section{Forms of input}{
\describe{
  \item{Group form}{\code{block_lasso(x, y, group = g)}: \code{x} has one
    row per observation and the \eqn{q} columns shared by all blocks; the
    rows may come in any order. They are regrouped inside, block after block
    (keeping their order within the block), and everything returned per row
    (\code{fitted}, \code{residuals}) comes back in the caller's order
    (\code{order} in the value).}
  \item{Formula form}{\code{block_lasso(y ~ terms, data, group = ~ g)}: the
    terms are coded by \code{\link[stats]{model.matrix}} and its intercept
    column is dropped, since every block has its own intercept. The data may
    be given as \code{data =}. In \code{y ~ .} the dot leaves out the
    variables that the grouping formula reads (they are constant within
    every block); a term the formula names itself is kept. Missing values
    are refused, not dropped.}
  \item{List form}{\code{block_lasso(list_of_x, list_of_y)}: one matrix and
    one response per block. When both lists are named, responses (and
    weights and offsets given as lists) are matched to the matrices by name;
    the names must then be the same set, without repeats or blanks. Blocks
    may name their columns differently. The matrices go to the library as
    they are, without a packed copy.}
  \item{Block-diagonal form}{\code{block_lasso(X, y, blocks = sizes)}: the
    rows must already be sorted by block. Nothing can tell unsorted rows from
    sorted ones here: give \code{group} instead whenever the rows are not
    known to be in block order.}
}
All dense forms give the same fit, to the bit, on the same data, and so do
all sparse ones. The coefficients are named \code{"<block>:<column>"}.
}
\section{Sparse x}{
A sparse \code{x} (any sparse matrix of the \pkg{Matrix} package: a
\code{dgCMatrix}, or triplets, compressed rows and the other sparse classes,
converted to compressed columns without being made dense) is kept sparse:
its stored entries are split into the blocks' own rows and columns in one
pass (in the group, list and block-diagonal forms alike), and the library
fits every block from them, its means and scales from the stored entries
and the centring folded into its sums; no dense block is made.
\code{fit$data$x} keeps the sparse design, and \code{predict},
\code{coef(exact = TRUE)}, \code{fitted} and \code{cv_block_lasso} work from
it (the folds take its rows, still sparse). Stored zeros are entries like
any other; a column, row or whole block without entries is allowed.

A sparse \code{x} is fitted without being made dense. Each block is fitted
through its Gram matrix when \eqn{q^2}{q^2} is at most twice its stored
entries and \eqn{q \le 2048}{q <= 2048}, otherwise from its residual over
the stored entries (the centring carried as one number). Without intercept
and standardisation, and with every block at least as tall as it is wide,
at most 2048 rows, and fitted through its Gram matrix, the fit is the
dense fit bit for bit; otherwise the two agree to \code{thresh}, not bit
for bit.

The library fits a sparse design directly for least squares under the
certified rule without \code{weights}, blocks of any width. Otherwise the design is made dense for the library only
(the packed blocks, \eqn{n \times q}{n x q} doubles, as a dense \code{x}
would cost), and the fit is the dense fit bit for bit: with
\code{weights}, because the weighted centring and the square roots of the
weights are folded into the design; and under \code{solver = "classic"}.
The fit still keeps \code{x} sparse. Cost: the sparse design (12 bytes per
stored entry and the blocks' copy of it), a \eqn{q \times q}{q x q} Gram
matrix per thread where a block is fitted through it, and time that grows
with the stored entries (and \eqn{q^2}{q^2} per Gram-form block); wide
active sets (hundreds of non-zero coefficients per block) are dominated by
the exact step's factor, as for dense blocks.
}
\section{The objective}{
\strong{Least squares.} For block \eqn{k} with rows \eqn{y_k}, \eqn{X_k}, observation weights
\eqn{v_i} (all 1 without \code{weights}) and intercept \eqn{a_k} (0 without
\code{intercept}), the fit minimises at every \code{lambda}
\deqn{\frac{1}{2} \sum_{i} v_i (y_i - a_k - x_i' b_k)^2 +
      \lambda \sum_j w_{kj} |s_{kj} b_{kj}|}{%
1/2 sum_i v_i (y_i - a_k - x_i'b_k)^2 + lambda sum_j w_kj |s_kj b_kj|}
over \eqn{a_k} and \eqn{b_k}, where \eqn{s_{kj}}{s_kj} is the standard
deviation of column \eqn{j} within the block (\code{standardize}) or 1,
and the observation weights of block \eqn{k} are the caller's scaled to
add up to \eqn{n_k}: \eqn{v_i = n_k u_i / \sum_{i \in k} u_i}{v_i = n_k
u_i / sum(u over block k)} for weights \eqn{u}. The blocks share
\code{lambda} and nothing else: each block's fit is the lasso of that
block alone at that \code{lambda}: multiplying one block's weights by a
constant changes no fit (beyond rounding), and the other blocks' fits not
by a bit.

\strong{Binomial and Poisson.} Block \eqn{k} minimises
\deqn{\frac{1}{2} D_k(a_k, b_k) + \lambda \sum_j w_{kj}
      \left(\alpha |s_{kj} b_{kj}| + \frac{1 - \alpha}{2} (s_{kj} b_{kj})^2\right)}{%
1/2 D_k(a_k, b_k) + lambda sum_j w_kj (alpha |s_kj b_kj| + (1 - alpha)/2 (s_kj b_kj)^2)}
with \eqn{\eta_i = o_i + a_k + x_i' b_k}{eta_i = o_i + a_k + x_i'b_k}
(\eqn{o} the offset) and the deviance \eqn{D_k}, a sum over the block's
rows: for the binomial family
\eqn{-2 \sum_i v_i [y_i \log p_i + (1 - y_i) \log(1 - p_i)]}{-2 sum_i v_i
[y_i log p_i + (1 - y_i) log(1 - p_i)]} less its value at \eqn{p = y}, with
\eqn{p_i = 1/(1 + e^{-\eta_i})}{p_i = 1 / (1 + exp(-eta_i))}; for the
Poisson family \eqn{2 \sum_i v_i [y_i \log(y_i/\mu_i) - (y_i - \mu_i)]}{2
sum_i v_i [y_i log(y_i / mu_i) - (y_i - mu_i)]}, \eqn{\mu_i =
e^{\eta_i}}{mu_i = exp(eta_i)}. The weights \eqn{v} are the caller's
scaled within each block as above, and the standard deviations
\eqn{s_{kj}}{s_kj} are weighted by them. For least squares the elastic net
adds the same ridge part. The fit is a proximal Newton (iteratively
reweighted) loop around the coordinate descent, with a line search that
never raises the objective, certified by the family's own duality gap.
A block whose responses are all 0 (or all 1 for the binomial family) has
its optimum at an infinite intercept: \code{a0} is \code{-Inf}
(\code{Inf}) and its coefficients 0.

\strong{The end of a block's path.} A binomial block whose classes its
columns separate, or a Poisson block fitted almost exactly, has no finite
optimum at small \code{lambda}: once its deviance ratio \eqn{1 - D_k /
D_k^{null}}{1 - D_k / D_k(null)} passes 0.999 the block stops. From the next
\code{lambda} on its coefficients, intercept and gap are \code{NA};
\code{fitted} gives the number of \code{lambda} values each block fitted.
\code{coef} shows the \code{NA}s, \code{predict} gives \code{NA} for
the rows of such blocks there (with one warning), \code{plot} ends the
block's curves at its last fit, and \code{dev.ratio}, \code{df} and
\code{deviance} count the block at its last fit. Cross-validation
predicts from the stopped block's last fit.

\strong{The lambda scale.} This is a sum over the rows, not a mean, and the
penalty weights enter as given. On glmnet's scale (mean squared error or
mean deviance, penalty factors scaled to add up to the number of columns)
the same fit of block \eqn{k} is at
\deqn{\lambda_{glmnet} = \lambda \frac{\sum_j w_{kj}}{n_k q}}{%
lambda_glmnet = lambda * sum(w) / (n_k q)}
for a block of \eqn{n_k} rows and \eqn{q} penalty weights \eqn{w}, with
or without observation weights (glmnet scales its weights too), in every
family and for every \code{alpha}. (For least squares with \code{alpha <
1} glmnet fits \eqn{y / sd(y)}, which divides its ridge part by the
response's standard deviation: the fits agree where it is 1.) Since block
\eqn{k}'s weights are scaled to add up to \eqn{n_k}, integer weights fit
block \eqn{k} like repeated rows at \code{lambda * sum(u_k) / n_k}, with
\eqn{u_k} the block's weights: a ratio of its own in each block. A row of
weight 0 counts in \eqn{n_k}; the fit without it is at
\code{lambda * (n_k - 1) / n_k}.

\strong{The default path.} \code{nlambda} values evenly spaced on a log
scale from \eqn{\lambda_{max}}{lambda_max}, the smallest \code{lambda} at
which every penalised coefficient of every block is 0 (after the intercept,
the offset and the unpenalised coefficients are fitted; divided by
\code{alpha} for the elastic net), down to
\code{lambda.min.ratio} times it, as glmnet does. When nothing is penalised
the path is the single value 0.
}
\section{Stopping rules}{
\describe{
  \item{\code{solver = "certified"}}{Each block is fitted on its own: from
    the solution at the previous \code{lambda}, the block sweeps (one pass of
    coordinate descent over its coefficients) until its relative duality gap
    \eqn{(P - D)/P} is at most \code{thresh}, or until \code{maxit} sweeps.
    \eqn{P} is the block's objective at the fit and \eqn{D} the dual
    objective at a dual point made from the fit's residual; \eqn{D} is never
    above the optimal objective, so the gap bounds from above how far the
    fit's objective lies above its optimum, as a fraction of it. A block that
    is done stops while the others go on. A block that ends at \code{maxit}
    above \code{thresh} is reported in a warning naming the \code{lambda}
    values and blocks. The gaps are in \code{optimality}.}
  \item{\code{solver = "classic"}}{The rule of the library's original entry
    \code{X_main_block}, at every \code{lambda} from all coefficients zero:
    sweeps over all coefficients of all blocks, in index order, until the sum
    over all coefficients of the squared change in a sweep is at most
    \eqn{10^{-4}}{1e-4}, or 50 sweeps. The rule is absolute and joint: on raw
    data or a response on a small scale it can stop far from the optimum.
    With \code{intercept = FALSE} and \code{standardize = FALSE} the
    coefficients are bit for bit those of \code{X_main_block} at each
    \code{lambda}. The gap of each fit is still computed; a gap above
    \eqn{10^{-3}}{1e-3} is reported in a warning.}
}
Every fit gives the same bits on every run and machine. A long path is cut
into several native calls of a fraction of a second each, so that an
interrupt (Ctrl-C) stops it promptly; the cuts do not change a bit of the
result.
}
\value{
An object of class \code{"block_lasso"}, a list with
  \item{a0}{\eqn{K \times L}{K x L} intercepts, one row per block, one
    column per \code{lambda} (\code{s0}, \code{s1}, \ldots); 0 without
    \code{intercept}.}
  \item{beta}{\eqn{p \times L}{p x L} coefficients on the original scale,
    rows \code{"<block>:<column>"}.}
  \item{lambda}{the \eqn{L} penalty levels.}
  \item{df}{the number of non-zero coefficients at each \code{lambda}, over
    all blocks.}
  \item{dev.ratio}{the fraction of the null deviance explained at each
    \code{lambda}, \eqn{1 - D/nulldev}, over all blocks, with \eqn{D} the
    sum of the blocks' deviances as the library gives them (for least
    squares the weighted residual sum of squares).}
  \item{nulldev}{the null deviance: for least squares the (weighted) sum of
    squares of \code{y} (less the offset) around its block means with an
    intercept, around 0 without; for the other families the sum over the
    blocks of the deviance of the intercept alone (with the offset), of
    the offset alone without an intercept.}
  \item{family, alpha}{the family and the elastic net's mixing.}
  \item{fitted}{the number of \code{lambda} values fitted in each block,
    named by block: \eqn{L} unless the block stopped at the end of its
    path (see \sQuote{The objective}).}
  \item{classnames}{binomial fits: the names of the classes coded 0 and 1
    (the factor's levels; \code{"0"}, \code{"1"} for numbers).}
  \item{blocks}{the number of rows of each block, named by block.}
  \item{coef.block}{the block (1 to \eqn{K}) of each row of \code{beta}.}
  \item{penalty.factor}{the \eqn{p} penalty weights, named like the
    coefficients; \code{Inf} for the coefficients left out (\code{exclude}).}
  \item{intercept, standardize, solver, thresh, maxit}{the settings.}
  \item{optimality}{\eqn{L \times K}{L x K} relative duality gaps of every
    fit and block (\code{NaN} where the arithmetic overflowed, \code{NA}
    after a block stopped at the end of its path).}
  \item{sweeps}{\eqn{L \times K}{L x K} sweeps used (0 where the previous
    solution was already certified; 0 throughout under the classic rule).}
  \item{threads}{a list: \code{threads}, the number of threads the fit ran
    on, as the library reports it; \code{policy}, the number the setting
    allowed; \code{reason}, why, in the library's terms (the reason of
    \code{blocklasso_threads(verbose = TRUE)}, or what allowed fewer: one
    thread per block with rows, per lambda value under the classic rule,
    or a sweep too small to share further). \code{print} shows it.}
  \item{form}{\code{"group"}, \code{"formula"}, \code{"list"} or
    \code{"matrix"}.}
  \item{group}{group and formula forms: the grouping factor (caller's row
    order, unused levels dropped); else \code{NULL}.}
  \item{order}{group and formula forms: internal row \eqn{r} is the
    caller's row \code{order[r]}; else \code{NULL}.}
  \item{data}{what the methods need without the data: \code{x}, the packed
    design (each block's \eqn{n_k \times q}{n_k x q} matrix, column-major,
    one block after another; in the list form of dense matrices the list
    of the caller's matrices themselves, integer ones made double, shared
    with the caller rather than copied), or for a sparse \code{x} the block-diagonal
    \code{dgCMatrix} of \eqn{n} rows (block order) and \eqn{Kq} columns
    holding each block's entries in its own rows and columns; \code{y}, \code{weights} and \code{offset} in
    block order (\code{NULL} when not given); \code{colnames}, the \eqn{q}
    column names (a list of \eqn{K} when the blocks of the list or
    block-diagonal form name their columns differently); \code{row_names},
    the caller's row names in block order (\code{NULL} when the rows have
    none); and for formula fits \code{terms}, \code{xlevels} and
    \code{contrasts}. The columns of excluded coefficients are zero in
    \code{x} (without entries when sparse).}
  \item{call}{the matched call.}
Methods: \code{print}, \code{coef}, \code{predict}, \code{fitted},
\code{residuals}, \code{deviance} and \code{plot}
(\code{\link{predict.block_lasso}}); cross-validation by
\code{\link{cv_block_lasso}}.

The native library writes nothing on a normal call. It ends the R process
only when the heap refuses its working storage.
}
\seealso{\code{\link{predict.block_lasso}}, \code{\link{cv_block_lasso}}}
\examples{
## Sepal length on the three other measurements, one block per species:
## every species has its own intercept and coefficients, all share one
## penalty. The data.frame and the grouping factor as they are:
predictors <- c("Sepal.Width", "Petal.Length", "Petal.Width")
fit <- block_lasso(iris[predictors], iris$Sepal.Length, group = iris$Species)
fit$lambda[c(1, 50, 100)]
fit$beta[, c(10, 30, 50)]
fit$a0[, 50]
max(fit$optimality)          # every block certified to thresh

## The same fit from a formula, and from per-species lists.
fit2 <- block_lasso(Sepal.Length ~ Sepal.Width + Petal.Length + Petal.Width,
                    iris, group = ~ Species)
identical(fit$beta, fit2$beta)
x <- lapply(split(iris[predictors], iris$Species), as.matrix)
y <- split(iris$Sepal.Length, iris$Species)
identical(unname(block_lasso(x, y)$beta), unname(fit$beta))

## Observation weights and an offset.
w <- rep(c(1, 2), 75)
fitw <- block_lasso(iris[predictors], iris$Sepal.Length, group = iris$Species,
                    weights = w, offset = rep(0.1, 150))

## The classic rule on raw data, without intercept: it stops short of the
## optimum, and says so.
raw <- withCallingHandlers(
  block_lasso(x, y, lambda = c(10, 1), solver = "classic", intercept = FALSE,
              standardize = FALSE),
  warning = function(w) invokeRestart("muffleWarning"))
raw$optimality

## Logistic regression per group: transmission (am) on weight and
## horsepower, one block per number of cylinders.
fitb <- block_lasso(am ~ wt + hp, mtcars, group = ~ cyl, family = "binomial")
fitb$fitted                  # lambda values fitted per block
predict(fitb, mtcars[1:4, ], type = "response", s = fitb$lambda[5])

## Counts with an exposure: the elastic net of a Poisson model per species.
set.seed(1)
expo <- runif(150, 1, 5)
counts <- rpois(150, expo * exp(0.3 * iris$Petal.Width))
fitp <- block_lasso(iris[predictors], counts, group = iris$Species,
                    family = "poisson", offset = log(expo), alpha = 0.5)
}
\keyword{regression}
