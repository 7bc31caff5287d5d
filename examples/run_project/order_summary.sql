-- One row per customer with the day's total, for orders above the minimum amount.
SELECT customer_id, SUM(amount) AS total
FROM staging.orders
WHERE amount >= {{ min_amount }}
GROUP BY customer_id
